// A non-negative span of time: whole seconds (unsigned 64-bit) plus
// nanoseconds. Unlike std::chrono::nanoseconds it reaches 2^64-1 seconds,
// which the echo-fire decision uses for an age older than any window.
// Pure values: nothing here throws, reads the environment or keeps state.
//
// Example:
//   const auto d = qev::common::Duration::from_chrono(std::chrono::milliseconds(1500));
//   std::cout << qev::common::diagnostic(d) << '\n';  // 1.5s
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>

namespace qev::common {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 to 999'999'999

  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  static constexpr Duration from_secs(std::uint64_t s) { return Duration{s, 0}; }
  static constexpr Duration max() { return Duration{std::numeric_limits<std::uint64_t>::max(), 0}; }
  // A negative chrono duration gives zero.
  template <class Rep, class Period>
  static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns <= 0) return Duration{};
    return Duration{static_cast<std::uint64_t>(ns / kNanosPerSec),
                    static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }

  // Seconds first, then nanoseconds.
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
  friend constexpr bool operator==(const Duration&, const Duration&) = default;
};

// a - b, or zero when b >= a.
constexpr Duration saturating_sub(Duration a, Duration b) {
  if (a <= b) return Duration{};
  std::uint64_t secs = a.secs - b.secs;
  std::uint32_t nanos;
  if (a.nanos >= b.nanos) {
    nanos = a.nanos - b.nanos;
  } else {
    --secs;
    nanos = a.nanos + Duration::kNanosPerSec - b.nanos;
  }
  return Duration{secs, nanos};
}

// Human-readable form, as failure messages show every duration: "250ms",
// "1.5s", "60s", "15m", "1h 2m 3s".
std::string diagnostic(const Duration& d);

}  // namespace qev::common
