// Conversions between UTF-8 and the UTF-16 of the Windows API, for the
// platform layer's Windows code. Both refuse ill-formed input instead of
// substituting for it: a replaced character would silently name some other
// variable or value.
#pragma once

#ifdef _WIN32

#include <optional>
#include <string>
#include <string_view>

namespace qev::platform::detail {

// nullopt for text that is not well-formed UTF-8.
std::optional<std::wstring> utf16_from_utf8(std::string_view text);

// nullopt for text holding an unpaired surrogate.
std::optional<std::string> utf8_from_utf16(std::wstring_view text);

}  // namespace qev::platform::detail

#endif
