// Clocks, process identity and file times.
//
// Nothing here throws or reads the environment; the clocks are the system's.
//
// Example:
//   auto created = qev::platform::file_creation_time(base / ".more-done");
//   if (created) std::cout << (qev::platform::wall_now() - *created).count() << '\n';
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace qev::platform {

using WallClock = std::chrono::system_clock;
using MonotonicClock = std::chrono::steady_clock;

inline WallClock::time_point wall_now() {
  return WallClock::now();
}
inline MonotonicClock::time_point monotonic_now() {
  return MonotonicClock::now();
}

// Nanoseconds on a monotonic clock from an arbitrary origin. Unlike
// monotonic_now() it is async-signal-safe, for code in a crash handler that
// measures against moments recorded with it earlier.
std::int64_t monotonic_ns() noexcept;

// The identifier of this process.
std::uint32_t process_id();

// The creation time of the file at `path` (links followed). On Linux this is
// the birth time from statx(STATX_BTIME); on a file system that does not
// record birth times the last-modification time stands in, which for a file
// written once and never touched again is the same moment.
[[nodiscard]] std::expected<WallClock::time_point, std::error_code> file_creation_time(
    const std::filesystem::path& path);

}  // namespace qev::platform
