#include "common/types.hpp"

#include <array>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "platform/clock.hpp"
#include "platform/env.hpp"

namespace common::types {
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

// Days from 1970-01-01 to the given proleptic Gregorian date (Howard
// Hinnant's days_from_civil). Used to turn local calendar fields back into a
// count of seconds without consulting the C library's time zone state.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Seconds since 1970 that the calendar fields of `tm` would be if read as UTC.
std::int64_t fields_as_utc_seconds(const std::tm& tm) {
  const std::int64_t days =
      days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_mday));
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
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
  if (utc_offset_secs == -7 * 3600) {
    out << " PDT";
  } else if (utc_offset_secs == -8 * 3600) {
    out << " PST";
  } else {
    out << " PT";
  }
  return out.str();
}

std::string started_stamp() {
  const std::time_t now = platform::WallClock::to_time_t(platform::wall_now());
  std::optional<std::tm> local = platform::local_time(now);
  if (!local) {
    // The local time cannot be represented (a clock far outside the C
    // library's range); fall back to the UTC calendar fields, which the
    // library computes without the time zone.
    std::tm utc{};
    const std::int64_t days = now / 86400 - (now % 86400 < 0);
    const std::int64_t secs = now - days * 86400;
    // civil_from_days, Howard Hinnant.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    utc.tm_year = static_cast<int>(y - 1900);
    utc.tm_mon = static_cast<int>(m) - 1;
    utc.tm_mday = static_cast<int>(d);
    utc.tm_hour = static_cast<int>(secs / 3600);
    utc.tm_min = static_cast<int>(secs / 60 % 60);
    utc.tm_sec = static_cast<int>(secs % 60);
    return format_started_stamp(utc, 0);
  }
  // The offset is how far the local calendar reading is from UTC at this
  // moment, which includes daylight saving when it is in force.
  return format_started_stamp(*local, fields_as_utc_seconds(*local) - now);
}

}  // namespace common::types
