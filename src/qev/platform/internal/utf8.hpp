// UTF-8 well-formedness, shared by the environment layer (values that are
// not valid Unicode count as absent) and the harness's text escapers.
#pragma once

#include <cstddef>
#include <string_view>

namespace qev::platform {

// Length of the well-formed UTF-8 sequence starting at text[pos] (1 to 4), or
// 0 when the byte there does not start one (stray continuation byte, overlong
// form, surrogate, beyond U+10FFFF, or cut short).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Whether `text` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

}  // namespace qev::platform
