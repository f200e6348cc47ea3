#include "selfcheck/harness/escape.hpp"

#include "qev/platform/internal/utf8.hpp"

namespace qev::harness::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The two-character escape of `c`, or empty when the dialect has none.
std::string_view short_escape(unsigned char c, EscapeDialect dialect) {
  const bool c_style = dialect == EscapeDialect::kC;
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    // JSON has no short form of these three.
    case '\0':
      return c_style ? "\\0" : "";
    case '\a':
      return c_style ? "\\a" : "";
    case '\v':
      return c_style ? "\\v" : "";
    default:
      return {};
  }
}

void append_hex_escape(std::string& out, std::string_view prefix, unsigned char byte) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  out += prefix;
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

}  // namespace

std::string backslash_escape(std::string_view text, EscapeDialect dialect) {
  const bool c_style = dialect == EscapeDialect::kC;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (const std::size_t length = platform::utf8_sequence_length(text, i); length > 0) {
        out.append(text, i, length);
        i += length;
        continue;
      }
      if (c_style) {
        append_hex_escape(out, "\\x", c);
      } else {
        out += kReplacement;
      }
    } else if (const std::string_view escape = short_escape(c, dialect); !escape.empty()) {
      out += escape;
    } else if (c < 0x20 || (c == 0x7F && c_style)) {
      append_hex_escape(out, c_style ? "\\x" : "\\u00", c);
    } else {
      out += static_cast<char>(c);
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
  const std::uint64_t rounded = ns / unit + (ns % unit >= (unit + 1) / 2 && unit > 1 ? 1 : 0);
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;

  std::size_t length = 0;
  if (count < 0 && rounded != 0) out[length++] = '-';
  char digits[kNumberTextSize];
  const std::size_t whole = decimal_text(rounded / scale, digits);
  for (std::size_t i = 0; i < whole; ++i) out[length++] = digits[i];
  if (decimals > 0) {
    out[length++] = '.';
    std::uint64_t fraction = rounded % scale;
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

}  // namespace qev::harness::detail
