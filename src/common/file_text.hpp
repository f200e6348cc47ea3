// Whole-file reads and writes for the small record files, with the
// operating system's error as a value.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace common::file_text {

// The whole content of the regular file at `path` (links followed). Anything
// else there (a directory, nothing at all) is an error, as is a read that
// stops short.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path);

// read_file, also failing with std::errc::illegal_byte_sequence when the
// content is not well-formed UTF-8.
[[nodiscard]] std::expected<std::string, std::error_code> read_utf8_file(
    const std::filesystem::path& path);

// Creates the file or truncates an existing one in place, writes `content`
// and closes it. On failure whatever was written stays behind.
[[nodiscard]] std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                              std::string_view content);

}  // namespace common::file_text
