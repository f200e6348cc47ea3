// Copying one file over another.
#pragma once

#include <filesystem>
#include <system_error>

namespace platform {

// Copies the regular file `from` to `to`, replacing an existing `to`.
// Refuses (and leaves both alone) when the two name the same file. Returns
// false and sets `ec` on failure.
//
// std::filesystem::copy_file cannot serve on Windows: this C++ library
// judges "same file" by inode numbers, which its Windows build does not have,
// so replacing any existing file fails there.
bool copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                         std::error_code& ec);

}  // namespace platform
