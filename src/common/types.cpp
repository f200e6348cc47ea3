/*
 * Converts an agent's info record between its C++ form and compact JSON, and makes the local time
 * stamp stored in it. Writing visits the members directly; reading first splits the text into
 * members by a field table, then converts them one by one and stops at the first error. Perch
 * names come from one table that serves both directions, so a stored name reads back as the state
 * it was written from. The stamp's zone label is derived from the difference between the local
 * calendar reading and UTC.
 */
#include "common/types.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "platform/clock.hpp"
#include "platform/env.hpp"

namespace common::types {
namespace {

using json_record::Field;
using json_record::Json;

// `stored` is the spelling in the JSON record, `shown` the one in diagnostics.
struct PerchNames {
  PerchState state;
  std::string_view stored;
  std::string_view shown;
};

// Entries must stand in the order of the PerchState values, because names_of uses the value as an
// index without a search or a range check.
constexpr std::array<PerchNames, 7> kPerches = {{
    {PerchState::Listener, "listener", "Listener"},
    {PerchState::Capsule, "capsule", "Capsule"},
    {PerchState::Live, "live", "Live"},
    {PerchState::Psyche, "psyche", "Psyche"},
    {PerchState::Spine, "spine", "Spine"},
    {PerchState::Touch, "touch", "Touch"},
    {PerchState::Working, "working", "Working"},
}};

const PerchNames& names_of(PerchState state) {
  return kPerches[static_cast<std::size_t>(state)];
}

// Indices into kInfoFields.
enum InfoField : std::size_t {
  kZibId,
  kStarted,
  kMode,
  kPid,
  kSessionId,
  kState,
  kParentPid,
  kParentId,
  kAgentId,
};

// Same order as InfoField. The flag must stay true for each field that parse_info_json
// dereferences without testing; the three false ones are tested first.
constexpr std::array<Field, 9> kInfoFields = {{
    {"zib_id", true},
    {"started", true},
    {"mode", true},
    {"pid", true},
    {"session_id", true},
    {"state", true},
    {"parent_pid", false},
    {"parent_id", false},
    {"agent_id", false},
}};

// The JSON type decides, not the content: 42 becomes a Number, while "42" stays Text.
std::expected<PidValue, ReadError> pid_from_json(const Json& value) {
  if (value.is_string()) return PidValue::Text(value.get<std::string>());
  if (auto number = json_record::as_u32(value, "pid")) return PidValue::Number(*number);
  // The replace handler matters because dump() would otherwise throw on a string that is not valid
  // UTF-8.
  return std::unexpected(
      ReadError{"PidValue: " + value.dump(-1, ' ', false, Json::error_handler_t::replace) +
                " matched neither a number from 0 to 4294967295 nor a string"});
}

// Seconds since 1970 that the calendar fields of `tm` would be if read as
// UTC. Computed with the chrono calendar rather than the C library, whose
// time zone state is not ours to touch.
std::int64_t fields_as_utc_seconds(const std::tm& tm) {
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is January 2024.
  const sys_days date = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                        day{static_cast<unsigned>(tm.tm_mday)};
  // Plain addition of durations, so a leap second (tm_sec 60) carries into the next minute.
  const seconds time_of_day = hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  return duration_cast<seconds>(date.time_since_epoch()).count() + time_of_day.count();
}

// The UTC calendar fields of `t`.
std::tm utc_fields(std::time_t t) {
  using namespace std::chrono;
  const sys_seconds moment{seconds{t}};
  // floor, not a truncating cast: for t = -1 it gives 1969-12-31 and leaves 23:59:59, where
  // truncation would give 1970-01-01 and a negative time of day.
  const sys_days date = floor<days>(moment);
  const year_month_day ymd{date};
  const hh_mm_ss time_of_day{moment - date};
  // Zeroed first; the weekday and day of the year are not filled in, and format_started_stamp does
  // not print them.
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(time_of_day.hours().count());
  tm.tm_min = static_cast<int>(time_of_day.minutes().count());
  tm.tm_sec = static_cast<int>(time_of_day.seconds().count());
  return tm;
}

}  // namespace

std::string_view stored_name(PerchState state) {
  return names_of(state).stored;
}

std::string diagnostic(PerchState state) {
  return std::string(names_of(state).shown);
}

// The match is exact, case included: "capsule" is found, "Capsule" is an error whose message lists
// the accepted names.
std::expected<PerchState, ReadError> perch_state_from_stored(std::string_view name) {
  for (const PerchNames& perch : kPerches)
    if (perch.stored == name) return perch.state;
  std::string message = "unknown perch \"" + std::string(name) + "\", expected one of";
  for (const PerchNames& perch : kPerches) message += " \"" + std::string(perch.stored) + "\"";
  return std::unexpected(ReadError{std::move(message)});
}

// The variant's kind stays visible: Number(42) against Text("42"), with the text escaped as a JSON
// string.
std::string diagnostic(const PidValue& pid) {
  if (const auto* number = std::get_if<std::uint32_t>(&pid.value))
    return "Number(" + std::to_string(*number) + ")";
  return "Text(" + Json(std::get<std::string>(pid.value)).dump() + ")";
}

// Stamps `started` with the present moment and stores the pid as a number. parent_id and agent_id
// are not set here; a caller that has them assigns them afterwards.
InfoJson::InfoJson(std::string zib_id_in, std::string mode_in, std::uint32_t pid_in,
                   std::string session_id_in, PerchState state_in,
                   std::optional<std::uint32_t> parent_pid_in)
    : zib_id(std::move(zib_id_in)),
      started(started_stamp()),
      mode(std::move(mode_in)),
      pid(PidValue::Number(pid_in)),
      session_id(std::move(session_id_in)),
      state(state_in),
      parent_pid(parent_pid_in) {}

std::string diagnostic(const InfoJson& info) {
  return "InfoJson" + to_json(info);
}

std::string to_json(const InfoJson& info) {
  Json object = Json::object();
  object["zib_id"] = info.zib_id;
  object["started"] = info.started;
  object["mode"] = info.mode;
  // Writes whichever alternative is held, so a number stays a JSON number and a text a JSON
  // string, which is what pid_from_json tells them apart by.
  std::visit([&object](const auto& pid) { object["pid"] = pid; }, info.pid.value);
  object["session_id"] = info.session_id;
  object["state"] = stored_name(info.state);
  // An empty optional leaves its key out altogether instead of writing null.
  if (info.parent_pid) object["parent_pid"] = *info.parent_pid;
  if (info.parent_id) object["parent_id"] = *info.parent_id;
  if (info.agent_id) object["agent_id"] = *info.agent_id;
  return json_record::write_compact(object);
}

std::expected<InfoJson, ReadError> parse_info_json(std::string_view text) {
  auto members = json_record::read_record(text, kInfoFields);
  if (!members) return std::unexpected(members.error());
  const json_record::Members& m = *members;

  InfoJson info;
  // Each conversion in table order; the first error wins.
  auto take_string = [&m](InfoField field, std::string& out) -> std::expected<void, ReadError> {
    auto value = json_record::as_string(*m[field], kInfoFields[field].key);
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
  };
  for (auto [field, out] : {std::pair{kZibId, &info.zib_id}, std::pair{kStarted, &info.started},
                            std::pair{kMode, &info.mode}}) {
    if (auto taken = take_string(field, *out); !taken) return std::unexpected(taken.error());
  }
  // Converted between mode and session_id to keep table order: a record with both a bad pid and a
  // bad state reports the pid.
  auto pid = pid_from_json(*m[kPid]);
  if (!pid) return std::unexpected(pid.error());
  info.pid = std::move(*pid);
  if (auto taken = take_string(kSessionId, info.session_id); !taken)
    return std::unexpected(taken.error());
  auto state_text = json_record::as_string(*m[kState], "state");
  if (!state_text) return std::unexpected(state_text.error());
  // A second step with its own error: the value was a string, but it may still name no known
  // perch.
  auto state = perch_state_from_stored(*state_text);
  if (!state) return std::unexpected(state.error());
  info.state = *state;

  // An absent optional key is no error and leaves the member empty; one that is present must still
  // convert.
  if (m[kParentPid]) {
    auto parent_pid = json_record::as_u32(*m[kParentPid], "parent_pid");
    if (!parent_pid) return std::unexpected(parent_pid.error());
    info.parent_pid = *parent_pid;
  }
  for (auto [field, out] :
       {std::pair{kParentId, &info.parent_id}, std::pair{kAgentId, &info.agent_id}}) {
    if (!m[field]) continue;
    auto value = json_record::as_string(*m[field], kInfoFields[field].key);
    if (!value) return std::unexpected(value.error());
    *out = std::move(*value);
  }
  return info;
}

// The label depends on the offset alone: -25200 gives PDT, -28800 gives PST, and any other value,
// including the 0 passed with the UTC fallback, gives PT.
std::string format_started_stamp(const std::tm& local, std::int64_t utc_offset_secs) {
  std::ostringstream out;
  out << std::put_time(&local, "%Y-%m-%d %H:%M:%S");
  constexpr std::int64_t kHour = 3600;
  if (utc_offset_secs == -7 * kHour) {
    out << " PDT";
  } else if (utc_offset_secs == -8 * kHour) {
    out << " PST";
  } else {
    out << " PT";
  }
  return out.str();
}

// Example for Pacific standard time: at 1700000000 the local reading is 2023-11-14 14:13:20. Read
// as UTC that is 1699971200, and the difference of -28800 selects PST.
std::string started_stamp() {
  const std::time_t now = platform::WallClock::to_time_t(platform::wall_now());
  std::optional<std::tm> local = platform::local_time(now);
  // Only a clock far outside the C library's range has no local time; the
  // UTC reading stands in for it.
  if (!local) return format_started_stamp(utc_fields(now), 0);
  // The offset is how far the local calendar reading is from UTC at this
  // moment, which includes daylight saving when it is in force.
  return format_started_stamp(*local, fields_as_utc_seconds(*local) - now);
}

}  // namespace common::types
