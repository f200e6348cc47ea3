#include "qev/platform/clock.hpp"

#include <cerrno>

#include "qev/platform/internal/file_error.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace qev::platform {

std::int64_t monotonic_ns() noexcept {
#ifdef _WIN32
  LARGE_INTEGER count;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  // Whole seconds and the remainder apart, so the product cannot overflow.
  const std::int64_t seconds = count.QuadPart / frequency.QuadPart;
  const std::int64_t rest = count.QuadPart % frequency.QuadPart;
  return seconds * 1'000'000'000 + rest * 1'000'000'000 / frequency.QuadPart;
#else
  // clock_gettime is on POSIX's list of async-signal-safe functions.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
#endif
}

std::uint32_t process_id() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

std::expected<WallClock::time_point, std::error_code> file_creation_time(
    const std::filesystem::path& path) {
  using namespace std::chrono;
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    return std::unexpected(last_windows_error());
  // FILETIME counts 100 ns ticks since 1601-01-01.
  constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000LL;
  std::int64_t ticks = (static_cast<std::int64_t>(data.ftCreationTime.dwHighDateTime) << 32) |
                       data.ftCreationTime.dwLowDateTime;
  auto since_epoch = duration_cast<WallClock::duration>(
      duration<std::int64_t, std::ratio<1, 10'000'000>>(ticks - kTicksFrom1601To1970));
  return WallClock::time_point(since_epoch);
#else
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0)
    return std::unexpected(last_errno());
  const struct statx_timestamp& stamp =
      (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
  auto since_epoch =
      duration_cast<WallClock::duration>(seconds(stamp.tv_sec) + nanoseconds(stamp.tv_nsec));
  return WallClock::time_point(since_epoch);
#endif
}

}  // namespace qev::platform
