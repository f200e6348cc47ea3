// Environment values no well-formed text can give, for tests of how such
// values are treated.
#pragma once

#include <expected>
#include <string_view>
#include <system_error>

namespace qev::platform {

// Sets `name` to a value that is not valid Unicode on this platform: the
// bytes 0xFF 0xFE on POSIX, an unpaired UTF-16 surrogate on Windows (where
// set_env cannot express one). Holds the environment lock as set_env does.
[[nodiscard]] std::expected<void, std::error_code> set_env_not_unicode(std::string_view name);

}  // namespace qev::platform
