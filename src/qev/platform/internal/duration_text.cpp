#include "qev/platform/internal/duration_text.hpp"

namespace qev::platform {
namespace {

constexpr std::uint64_t kNanosPerUs = 1000;
constexpr std::uint64_t kNanosPerMs = 1000 * kNanosPerUs;
constexpr std::uint64_t kNanosPerSec = 1000 * kNanosPerMs;

// `value` / 10^digits as a decimal without trailing zeros: (1500, 3) -> "1.5",
// (60000, 3) -> "60".
std::string decimal(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  const std::uint64_t fraction = value % scale;
  if (fraction == 0) return out;
  std::string tail = std::to_string(fraction);
  tail.insert(0, static_cast<std::size_t>(digits) - tail.size(), '0');
  while (tail.back() == '0') tail.pop_back();
  return out + "." + tail;
}

}  // namespace

std::string duration_text(std::uint64_t secs, std::uint32_t nanos) {
  // Up to a minute the whole span fits in 64-bit nanoseconds.
  if (secs < 60 || (secs == 60 && nanos == 0)) {
    const std::uint64_t ns = secs * kNanosPerSec + nanos;
    if (ns == 0) return "0s";
    if (ns < kNanosPerUs) return std::to_string(ns) + "ns";
    if (ns < kNanosPerMs) return decimal(ns, 3) + "us";
    if (ns < kNanosPerSec) return decimal(ns, 6) + "ms";
    return decimal(ns, 9) + "s";
  }
  const std::uint64_t hours = secs / 3600;
  const std::uint64_t minutes = secs / 60 % 60;
  const std::uint64_t seconds = secs % 60;
  std::string out;
  const auto part = [&out](const std::string& text) {
    if (!out.empty()) out += ' ';
    out += text;
  };
  if (hours > 0) part(std::to_string(hours) + "h");
  if (minutes > 0) part(std::to_string(minutes) + "m");
  if (seconds > 0 || nanos > 0) part(decimal(seconds * kNanosPerSec + nanos, 9) + "s");
  return out;
}

}  // namespace qev::platform
