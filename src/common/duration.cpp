#include "common/duration.hpp"

namespace common {
namespace {

// `value` / 10^digits as a decimal without trailing zeros ("1.5", "60").
std::string decimal(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return out;
  std::string tail = std::to_string(fraction);
  tail.insert(0, static_cast<std::size_t>(digits) - tail.size(), '0');
  while (tail.back() == '0') tail.pop_back();
  return out + "." + tail;
}

}  // namespace

std::string diagnostic(const Duration& d) {
  // Below a minute the whole span fits in 64-bit nanoseconds.
  constexpr std::uint64_t kUs = 1000;
  constexpr std::uint64_t kMs = 1000 * kUs;
  if (d.secs < 60 || (d.secs == 60 && d.nanos == 0)) {
    const std::uint64_t ns = d.secs * Duration::kNanosPerSec + d.nanos;
    if (ns == 0) return "0s";
    if (ns < kUs) return std::to_string(ns) + "ns";
    if (ns < kMs) return decimal(ns, 3) + "us";
    if (ns < Duration::kNanosPerSec) return decimal(ns, 6) + "ms";
    return decimal(ns, 9) + "s";
  }
  const std::uint64_t hours = d.secs / 3600;
  const std::uint64_t minutes = d.secs / 60 % 60;
  const std::uint64_t seconds = d.secs % 60;
  std::string out;
  const auto part = [&out](const std::string& text) {
    if (!out.empty()) out += ' ';
    out += text;
  };
  if (hours > 0) part(std::to_string(hours) + "h");
  if (minutes > 0) part(std::to_string(minutes) + "m");
  if (seconds > 0 || d.nanos > 0)
    part(decimal(seconds * Duration::kNanosPerSec + d.nanos, 9) + "s");
  return out;
}

}  // namespace common
