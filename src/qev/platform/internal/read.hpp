// Whole-file and whole-stream reads with a bound, reporting the operating
// system's own error. Every reader of outside input names the most it will
// take, so that a huge file or an endless stream ends in an error instead of
// exhausting memory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qev::platform {

// The bytes of the regular file at `path` (links followed), unchanged (no
// line-ending conversion). Only a regular file is read: a directory fails
// with std::errc::is_a_directory, a FIFO, socket or device with
// FileErrc::not_regular_file, without blocking and without reading from it.
// A file of more than `max_bytes` bytes fails with FileErrc::too_large.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path, std::size_t max_bytes);

// The bytes of standard input up to its end, unchanged (no line-ending
// conversion). Reading stops once more than `max_bytes` bytes have arrived,
// which fails with FileErrc::too_large. Reads once: a second call sees only
// what arrived since.
[[nodiscard]] std::expected<std::string, std::error_code> read_standard_input(
    std::size_t max_bytes);

}  // namespace qev::platform
