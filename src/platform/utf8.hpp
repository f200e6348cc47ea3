// UTF-8 scanning shared by the text escapers of the harness's reports.
#pragma once

#include <cstddef>
#include <string_view>

namespace harness::detail {

// Length of the well-formed UTF-8 sequence starting at text[pos] (1 to 4), or
// 0 when the byte there does not start one (stray continuation byte, overlong
// form, surrogate, beyond U+10FFFF, or cut short).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

}  // namespace harness::detail
