// Calendar arithmetic on the fields of a std::tm, done with std::chrono's
// proleptic Gregorian calendar. The C library's counterparts either read the
// time zone (mktime) or are not portable (timegm); these touch no state.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace qev::platform {

// The seconds since 1970-01-01 00:00:00 UTC that the year, month, day, hour,
// minute and second of `tm` would be if read as UTC; the other fields are
// ignored. nullopt when they name no date (a 31st of February) or a year
// outside -32767 to 32767, the range of std::chrono::year.
[[nodiscard]] std::optional<std::int64_t> fields_as_utc_seconds(const std::tm& tm);

// The UTC calendar fields of `t`, year to second; tm_wday, tm_yday and
// tm_isdst are left zero.
[[nodiscard]] std::tm utc_fields(std::time_t t);

}  // namespace qev::platform
