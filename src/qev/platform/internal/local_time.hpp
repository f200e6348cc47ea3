// Local time, converted under the environment lock (platform/internal/env_lock.hpp):
// the C library reads TZ for it.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>

namespace qev::platform {

// The broken-down local time of `t`. The time-zone rules are reloaded from TZ
// at every call, so a TZ changed since the last call takes effect. Fails when
// the time cannot be represented.
[[nodiscard]] std::optional<std::tm> local_time(std::time_t t);

// A local time with its offset from UTC (east positive), e.g. +3600 s for
// 10:00 local at 09:00 UTC.
struct LocalTime {
  std::tm fields;
  std::chrono::seconds utc_offset;
};

// local_time() with the offset in force at `t`, daylight saving included.
// Fails as local_time() does, and for a year outside std::chrono::year.
[[nodiscard]] std::optional<LocalTime> local_time_with_offset(std::time_t t);

}  // namespace qev::platform
