// Whole-file text reads and writes for the small record files, with the
// operating system's error as a value.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qev::common::file_text {

// platform::read_file() (a regular file only, at most `max_bytes` bytes),
// also failing with std::errc::illegal_byte_sequence when the content is not
// well-formed UTF-8.
[[nodiscard]] std::expected<std::string, std::error_code> read_utf8_file(
    const std::filesystem::path& path, std::size_t max_bytes);

// Creates the file or truncates an existing one in place, writes `content`
// and closes it. On failure whatever was written stays behind. Never writes
// through a link or into a FIFO or device found at `path`: such an entry is
// replaced (see platform::make_empty_file). For setting up files in cases and
// tests; records that must never be seen half-written go through
// platform::StagedFile.
[[nodiscard]] std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                              std::string_view content);

}  // namespace qev::common::file_text
