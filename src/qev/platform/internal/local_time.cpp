#include "qev/platform/internal/local_time.hpp"

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "qev/platform/internal/calendar.hpp"
#include "qev/platform/internal/env_lock.hpp"

namespace qev::platform {

std::optional<std::tm> local_time(std::time_t t) {
  // Exclusive: the time-zone rules are reloaded from TZ first, which writes
  // the C library's globals. Without the reload a TZ changed after the first
  // conversion would go unseen (glibc's localtime_r and the Windows runtime
  // both read TZ only once).
  std::unique_lock lock(detail::env_mutex());
  std::tm out{};
#ifdef _WIN32
  _tzset();
  if (localtime_s(&out, &t) != 0) return std::nullopt;
#else
  tzset();
  if (localtime_r(&t, &out) == nullptr) return std::nullopt;
#endif
  return out;
}

std::optional<LocalTime> local_time_with_offset(std::time_t t) {
  auto fields = local_time(t);
  if (!fields) return std::nullopt;
  // The offset is how far the local wall-clock reading is ahead of UTC;
  // std::tm has no portable member for it (tm_gmtoff is POSIX only).
  const std::optional<std::int64_t> local_seconds = fields_as_utc_seconds(*fields);
  if (!local_seconds) return std::nullopt;
  return LocalTime{*fields, std::chrono::seconds(*local_seconds - static_cast<std::int64_t>(t))};
}

}  // namespace qev::platform
