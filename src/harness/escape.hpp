// Text forms for the machine-readable reports.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace harness::detail {

// The contents of a JSON string literal (without the quotes). Bytes that are
// not well-formed UTF-8 become U+FFFD, so the result is always valid JSON.
std::string json_escape(std::string_view text);

// Text escaped for XML 1.0 character data and attribute values (both quote
// kinds escaped). Characters XML 1.0 cannot carry at all (most control
// characters) and bytes that are not well-formed UTF-8 become U+FFFD.
std::string xml_escape(std::string_view text);

// Seconds with a fixed number of decimals: (1234567ns, 3) -> "0.001".
std::string seconds_text(std::chrono::nanoseconds d, int decimals);

}  // namespace harness::detail
