/*
 * Turns untrusted-shape bytes and durations into text that fits straight into a JSON or XML
 * report. The escapers walk their input once and return a new string. The number writers fill a
 * caller's fixed buffer without allocating or consulting a locale, and the string form of
 * seconds_text wraps the buffer form.
 */
#include "harness/escape.hpp"

#include "platform/utf8.hpp"

namespace harness::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A length of 0 marks a malformed sequence. Only one byte is replaced before scanning
      // resumes, so a good character right after a bad byte survives.
      std::size_t length = platform::utf8_sequence_length(text, i);
      if (length == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  xml_escape_each(text, [&out](std::string_view part) { out += part; });
  return out;
}

// Digits come out lowest first, so they are collected and then reversed. The do-while makes 0
// print as "0". No terminator is written: callers must use the returned length, at most 20.
std::size_t decimal_text(std::uint64_t value, char (&out)[kNumberTextSize]) noexcept {
  char digits[kNumberTextSize];
  std::size_t length = 0;
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < length; ++i) out[i] = digits[length - 1 - i];
  return length;
}

std::size_t seconds_text(std::chrono::nanoseconds d, int decimals,
                         char (&out)[kNumberTextSize]) noexcept {
  if (decimals < 0) decimals = 0;
  if (decimals > 9) decimals = 9;
  const std::int64_t count = d.count();
  // Work on the magnitude as unsigned so that the most negative value is fine.
  const std::uint64_t ns =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::uint64_t unit = 1;  // nanoseconds per last printed digit
  for (int i = decimals; i < 9; ++i) unit *= 10;
  // Rounds half up before splitting whole and fraction, so a carry reaches the seconds. 1999600000
  // ns with 3 decimals has unit 1000000: 1999 with remainder 600000 becomes 2000, printed "2.000".
  const std::uint64_t rounded = ns / unit + (ns % unit >= (unit + 1) / 2 && unit > 1 ? 1 : 0);
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;

  std::size_t length = 0;
  // A negative value that rounds to zero prints without a sign.
  if (count < 0 && rounded != 0) out[length++] = '-';
  char digits[kNumberTextSize];
  const std::size_t whole = decimal_text(rounded / scale, digits);
  for (std::size_t i = 0; i < whole; ++i) out[length++] = digits[i];
  if (decimals > 0) {
    out[length++] = '.';
    std::uint64_t fraction = rounded % scale;
    // Filled from the right so that leading zeros stay: a fraction of 5 with 2 decimals becomes
    // "05".
    for (int i = decimals - 1; i >= 0; --i) {
      out[length + static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    length += static_cast<std::size_t>(decimals);
  }
  return length;
}

std::string seconds_text(std::chrono::nanoseconds d, int decimals) {
  char text[kNumberTextSize];
  return std::string(text, seconds_text(d, decimals, text));
}

}  // namespace harness::detail
