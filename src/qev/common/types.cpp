#include "qev/common/types.hpp"

#include <array>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "qev/common/internal/json_record.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/calendar.hpp"
#include "qev/platform/internal/local_time.hpp"

namespace qev::common::types {
namespace {

using json_record::Field;
using json_record::Json;

struct PerchNames {
  PerchState state;
  std::string_view stored;
  std::string_view shown;
};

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

std::expected<PidValue, ReadError> pid_from_json(const Json& value) {
  if (value.is_string()) return PidValue::Text(value.get<std::string>());
  if (auto number = json_record::as_u32(value, "pid")) return PidValue::Number(*number);
  return std::unexpected(
      ReadError{"PidValue: " + value.dump(-1, ' ', false, Json::error_handler_t::replace) +
                " matched neither a number from 0 to 4294967295 nor a string"});
}

}  // namespace

std::string_view stored_name(PerchState state) {
  return names_of(state).stored;
}

std::string diagnostic(PerchState state) {
  return std::string(names_of(state).shown);
}

std::expected<PerchState, ReadError> perch_state_from_stored(std::string_view name) {
  for (const PerchNames& perch : kPerches)
    if (perch.stored == name) return perch.state;
  std::string message = "unknown perch \"" + std::string(name) + "\", expected one of";
  for (const PerchNames& perch : kPerches) message += " \"" + std::string(perch.stored) + "\"";
  return std::unexpected(ReadError{std::move(message)});
}

std::string diagnostic(const PidValue& pid) {
  if (const auto* number = std::get_if<std::uint32_t>(&pid.value))
    return "Number(" + std::to_string(*number) + ")";
  return "Text(" + Json(std::get<std::string>(pid.value)).dump() + ")";
}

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
  std::visit([&object](const auto& pid) { object["pid"] = pid; }, info.pid.value);
  object["session_id"] = info.session_id;
  object["state"] = stored_name(info.state);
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
  auto pid = pid_from_json(*m[kPid]);
  if (!pid) return std::unexpected(pid.error());
  info.pid = std::move(*pid);
  if (auto taken = take_string(kSessionId, info.session_id); !taken)
    return std::unexpected(taken.error());
  auto state_text = json_record::as_string(*m[kState], "state");
  if (!state_text) return std::unexpected(state_text.error());
  auto state = perch_state_from_stored(*state_text);
  if (!state) return std::unexpected(state.error());
  info.state = *state;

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

std::string started_stamp() {
  const std::time_t now = platform::WallClock::to_time_t(platform::wall_now());
  const std::optional<platform::LocalTime> local = platform::local_time_with_offset(now);
  // Only a clock far outside the calendar's range has no local time; the UTC
  // reading stands in for it.
  if (!local) return format_started_stamp(platform::utc_fields(now), 0);
  return format_started_stamp(local->fields, local->utc_offset.count());
}

}  // namespace qev::common::types
