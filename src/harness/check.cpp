/*
 * Provides the throw behind a failed check and the text forms used to show values: quoted strings
 * and durations with units. Quoting keeps valid UTF-8 readable and escapes control characters and
 * malformed bytes, so otherwise invisible differences show up. Durations get a unit that fits
 * their size, and their fractions come from one helper that works in integers, so no digit is lost
 * to rounding.
 */
#include "harness/check.hpp"

#include <cstdint>
#include <string>

#include "platform/utf8.hpp"

namespace harness {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

// `value` with up to `decimals` fraction digits, trailing zeros dropped:
// (1500, 3) -> "1.5", (60000, 3) -> "60".
std::string decimal(std::uint64_t value, int decimals) {
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  // Past this point the fraction has a nonzero digit, so dropping trailing zeros stops before the
  // text is empty.
  if (fraction == 0) return out;
  std::string digits = std::to_string(fraction);
  // Restores the leading zeros to_string drops: (1005, 3) has fraction 5, padded to "005", giving
  // "1.005".
  digits.insert(0, static_cast<std::size_t>(decimals) - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

void fail(std::string message) {
  throw CaseFailure(message);
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  // No increment here, because a multi-byte sequence advances by its own length.
  for (std::size_t i = 0; i < text.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_hex_escape(out, c);
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (std::size_t length = platform::utf8_sequence_length(text, i); length > 0) {
          out.append(text, i, length);
          i += length;
          continue;
        } else {
          // Only this byte is escaped; scanning resumes at the next one, which may begin a valid
          // sequence.
          append_hex_escape(out, c);
        }
    }
    ++i;
  }
  return out + "\"";
}

std::string show_duration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  // Work on the magnitude as unsigned so that the most negative value is fine.
  const std::uint64_t ns =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  const std::string sign = count < 0 ? "-" : "";
  constexpr std::uint64_t kUs = 1000;
  constexpr std::uint64_t kMs = 1000 * kUs;
  constexpr std::uint64_t kS = 1000 * kMs;
  if (ns == 0) return "0s";
  if (ns < kUs) return sign + std::to_string(ns) + "ns";
  if (ns < kMs) return sign + decimal(ns, 3) + "us";
  if (ns < kS) return sign + decimal(ns, 6) + "ms";
  // Inclusive, so exactly one minute shows as "60s" and the split into parts starts just above it.
  if (ns <= 60 * kS) return sign + decimal(ns, 9) + "s";
  const std::uint64_t total_seconds = ns / kS;
  const std::uint64_t hours = total_seconds / 3600;
  const std::uint64_t minutes = total_seconds / 60 % 60;
  // What is left below a minute, fraction included: 3725.5 s gives "1h 2m 5.5s".
  const std::uint64_t seconds_ns = ns - (hours * 3600 + minutes * 60) * kS;
  std::string out;
  const auto part = [&out](const std::string& text) {
    if (!out.empty()) out += ' ';
    out += text;
  };
  if (hours > 0) part(std::to_string(hours) + "h");
  if (minutes > 0) part(std::to_string(minutes) + "m");
  if (seconds_ns > 0) part(decimal(seconds_ns, 9) + "s");
  return sign + out;
}

}  // namespace harness
