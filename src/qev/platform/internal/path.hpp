// Conversions between UTF-8 text and file-system paths.
//
// All text in this program is UTF-8: environment values, identifiers, paths
// stored in records. A std::filesystem::path built straight from a narrow
// std::string is decoded with the ANSI code page on Windows, so "café" in
// UTF-8 would name a different file there. Every place where a UTF-8 text
// becomes a path, or a path becomes text, goes through these two functions.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qev::platform {

// The path whose name is `text` read as UTF-8. On POSIX the bytes are taken
// as they are; on Windows they are converted to UTF-16.
// Text that is not well-formed UTF-8 has no Windows name: the result is then
// std::errc::illegal_byte_sequence rather than some other file's name. Text
// holding a NUL names no file on either system (the system calls would read
// only the part before it, another file's name): the result is then
// FileErrc::nul_in_path. Text from get_env() and identifiers that
// common::id_validate accepts are always well-formed.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> path_from_utf8(
    std::string_view text);

// The UTF-8 text of `path`, the inverse of path_from_utf8. On Windows a name
// holding an unpaired UTF-16 surrogate gives std::errc::illegal_byte_sequence;
// on POSIX the bytes are returned as they are, whatever they hold.
[[nodiscard]] std::expected<std::string, std::error_code> path_to_utf8(
    const std::filesystem::path& path);

// The path as UTF-8 text for people to read, in messages and reports. Never
// throws: on Windows an unpaired UTF-16 surrogate shows as U+FFFD.
std::string path_to_display(const std::filesystem::path& path);

// `path` made absolute, in the form the operating system opens whatever its
// length: on Windows a path of MAX_PATH (260) characters or more gets the
// "\\?\" prefix (the verbatim form, which skips the MAX_PATH limit);
// otherwise, and on POSIX, the absolute path as it is. For handing to APIs
// that take a file name, such as SQLite; std::filesystem calls take the
// ordinary form.
std::filesystem::path long_path_form(const std::filesystem::path& path);

// The SQLite VFS that opens every form long_path_form() gives: nullptr (the
// default VFS) on POSIX, "win32-longpath" on Windows, whose name limit is the
// verbatim form's 32767 characters instead of MAX_PATH. The library's
// fault-injection build names its test layer instead, which wraps that one
// (tests/support/fault/fault_vfs.hpp).
const char* sqlite_vfs_for_long_paths();

}  // namespace qev::platform
