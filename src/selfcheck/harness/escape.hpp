// Text forms for the machine-readable reports.
//
// The forms that write into a caller's buffer or through a caller's sink
// neither allocate nor consult a locale, so the crash and exit hooks can use
// them; the rest build std::string values on top of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qev/platform/internal/utf8.hpp"

namespace qev::harness::detail {

// Room enough for any number the two functions below write.
inline constexpr std::size_t kNumberTextSize = 32;

// `value` in decimal digits; returns the length. Async-signal-safe.
std::size_t decimal_text(std::uint64_t value, char (&out)[kNumberTextSize]) noexcept;

// Seconds with exactly `decimals` (0 to 9) fraction digits, rounded half
// away from zero: (1234567ns, 3) -> "0.001", (-1500ms, 1) -> "-1.5". Always a
// '.' whatever the locale; returns the length. Async-signal-safe.
std::size_t seconds_text(std::chrono::nanoseconds d, int decimals,
                         char (&out)[kNumberTextSize]) noexcept;
std::string seconds_text(std::chrono::nanoseconds d, int decimals);

// The backslash escapes of the two literal kinds the reports write. Both
// escape \" and \\ and use \n \r \t \b \f, and both keep well-formed UTF-8
// as it is.
enum class EscapeDialect {
  // C-style, for failure messages: also \0 \a \v; other control bytes, DEL
  // and bytes that are not part of well-formed UTF-8 as \xNN, so that no byte
  // is lost.
  kC,
  // A JSON string's contents: other control bytes as \u00NN; bytes that are
  // not well-formed UTF-8 become U+FFFD, so the result is always valid JSON.
  kJson,
};

// `text` with the escapes of `dialect`, without surrounding quotes.
std::string backslash_escape(std::string_view text, EscapeDialect dialect);

// The contents of a JSON string literal (without the quotes).
inline std::string json_escape(std::string_view text) {
  return backslash_escape(text, EscapeDialect::kJson);
}

// Text escaped for XML 1.0 character data and attribute values (both quote
// kinds escaped). Characters XML 1.0 cannot carry at all (most control
// characters, NUL among them) and bytes that are not well-formed UTF-8 become
// U+FFFD.
std::string xml_escape(std::string_view text);

// xml_escape piece by piece: calls put(std::string_view) with consecutive
// parts of the escaped text. Async-signal-safe when `put` is.
template <class Put>
void xml_escape_each(std::string_view text, Put&& put) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
  std::size_t plain = 0;  // start of the run of bytes that need no escape
  const auto escape = [&](std::size_t i, std::size_t length, std::string_view replacement) {
    if (i > plain) put(text.substr(plain, i - plain));
    put(replacement);
    plain = i + length;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = platform::utf8_sequence_length(text, i);
      // U+FFFE and U+FFFF are not XML characters either.
      const bool non_character = length == 3 && text.substr(i, 2) == "\xEF\xBF" &&
                                 static_cast<unsigned char>(text[i + 2]) >= 0xBE;
      if (length == 0 || non_character) {
        escape(i, length == 0 ? 1 : length, kReplacement);
        i += length == 0 ? 1 : length;
      } else {
        i += length;
      }
      continue;
    }
    switch (c) {
      case '&':
        escape(i, 1, "&amp;");
        break;
      case '<':
        escape(i, 1, "&lt;");
        break;
      case '>':
        escape(i, 1, "&gt;");
        break;
      case '"':
        escape(i, 1, "&quot;");
        break;
      case '\'':
        escape(i, 1, "&apos;");
        break;
      // Kept as references so that attribute values keep them too.
      case '\n':
        escape(i, 1, "&#10;");
        break;
      case '\r':
        escape(i, 1, "&#13;");
        break;
      case '\t':
        escape(i, 1, "&#9;");
        break;
      default:
        if (c < 0x20) escape(i, 1, kReplacement);
    }
    ++i;
  }
  if (plain < text.size()) put(text.substr(plain));
}

}  // namespace qev::harness::detail
