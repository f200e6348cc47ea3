#include "qev/platform/internal/calendar.hpp"

#include <chrono>

namespace qev::platform {

std::optional<std::int64_t> fields_as_utc_seconds(const std::tm& tm) {
  using namespace std::chrono;
  // Checked before it becomes a chrono::year, whose constructor would wrap.
  const std::int64_t year_number = std::int64_t{tm.tm_year} + 1900;
  if (year_number < static_cast<int>(year::min()) || year_number > static_cast<int>(year::max()))
    return std::nullopt;
  const year_month_day date{year{static_cast<int>(year_number)},
                            month{static_cast<unsigned>(tm.tm_mon + 1)},
                            day{static_cast<unsigned>(tm.tm_mday)}};
  if (!date.ok()) return std::nullopt;
  const seconds time_of_day = hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  return duration_cast<seconds>(sys_days{date}.time_since_epoch()).count() + time_of_day.count();
}

std::tm utc_fields(std::time_t t) {
  using namespace std::chrono;
  const sys_seconds moment{seconds{t}};
  const sys_days date = floor<days>(moment);
  const year_month_day ymd{date};
  const hh_mm_ss time_of_day{moment - date};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(time_of_day.hours().count());
  tm.tm_min = static_cast<int>(time_of_day.minutes().count());
  tm.tm_sec = static_cast<int>(time_of_day.seconds().count());
  return tm;
}

}  // namespace qev::platform
