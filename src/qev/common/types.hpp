// The shared agent records: the perch an agent occupies, its process
// identifier and the per-agent info record stored as "info.json".
//
// The info record is written compact, members in declared order, optional
// members omitted rather than written as null, no trailing newline. Reading
// follows the rule of every stored record: one JSON object, members in any
// order, a member outside the record skipped; a repeated member, a missing
// required one or a value of another type is an error (ReadError,
// read_error.hpp) and gives no record at all, never one with defaults filled
// in.
//
// Nothing here throws but std::bad_alloc. Formatting a moment as local time
// reads the local time zone (TZ on POSIX) under the library's environment
// lock.
//
// Example:
//   namespace types = qev::common::types;
//   auto info = types::parse_info_json(R"({"zib_id": "bob"})");
//   if (!info) std::cerr << info.error() << '\n';  // ReadError(missing field "started")
//   const types::InfoJson record("bob", "listen", 42, "", types::PerchState::Live, {});
//   const std::string text = types::to_json(record);  // {"zib_id":"bob",...}
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qev/common/read_error.hpp"

namespace qev::common::types {

// The seven perches, in declared order. Stored as the lowercase name
// ("listener", ...), shown in diagnostics by the capitalised one.
enum class PerchState : std::uint8_t { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

std::string_view stored_name(PerchState state);
std::string diagnostic(PerchState state);
// Exact and case-sensitive: "Capsule" is rejected, and the error lists the
// accepted names in declared order.
[[nodiscard]] std::expected<PerchState, ReadError> perch_state_from_stored(std::string_view name);

// A process identifier: a number, or a text for processes named otherwise.
// Stored as a bare JSON number or a JSON string respectively.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  static PidValue Number(std::uint32_t pid) { return PidValue{pid}; }
  static PidValue Text(std::string pid) { return PidValue{std::move(pid)}; }

  friend bool operator==(const PidValue&, const PidValue&) = default;
};

// Number(42) or Text("42").
std::string diagnostic(const PidValue& pid);

// The per-agent info record. A plain value; no member is validated beyond
// its JSON type ("started" is free text, "session_id" may be empty).
struct InfoJson {
  std::string zib_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;

  InfoJson() = default;
  // A record for an agent starting now: "started" is started_stamp(), "pid" a
  // Number, "parent_id" and "agent_id" absent.
  InfoJson(std::string zib_id, std::string mode, std::uint32_t pid, std::string session_id,
           PerchState state, std::optional<std::uint32_t> parent_pid);

  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

std::string diagnostic(const InfoJson& info);

// The record as stored: one compact JSON object. Cannot fail: a text member
// that is not valid UTF-8 has each invalid byte written as U+FFFD.
std::string to_json(const InfoJson& info);

// The most an "info.json" may hold for a reader to consider it: a real
// record is a few hundred bytes, so anything near this is not one.
inline constexpr std::size_t INFO_JSON_MAX_BYTES = std::size_t{1024} * 1024;

[[nodiscard]] std::expected<InfoJson, ReadError> parse_info_json(std::string_view text);

// The current local wall-clock time as "%Y-%m-%d %H:%M:%S", a space and a
// zone label taken only from the local UTC offset: "PDT" at exactly -7 h,
// "PST" at exactly -8 h, "PT" at any other offset. The zone's own
// abbreviation is never used.
std::string started_stamp();

// The stamp for the given local calendar time and its UTC offset in seconds;
// started_stamp() is this applied to the current moment.
std::string format_started_stamp(const std::tm& local, std::int64_t utc_offset_secs);

}  // namespace qev::common::types
