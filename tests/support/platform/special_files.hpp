// Making the unusual file-system entries and conditions that tests need in
// order to show how the library meets them: FIFOs, a file-size limit and
// copies that keep extended attributes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace qev::platform {

// Creates a FIFO (named pipe) at `path`. POSIX only: on Windows, whose named
// pipes live outside the file system, it fails with
// std::errc::operation_not_supported.
[[nodiscard]] std::expected<void, std::error_code> make_fifo(const std::filesystem::path& path);

// Limits the size of any file this process writes to `bytes`, and makes a
// write past it fail with EFBIG instead of killing the process (SIGXFSZ is
// ignored). For a child process that shows what happens when a write is cut
// short. POSIX only: fails with std::errc::operation_not_supported on Windows.
[[nodiscard]] std::expected<void, std::error_code> limit_file_size(std::uint64_t bytes);

// Copies the regular files directly in `from` into the directory `to` (made
// when absent) with their extended attributes, as cp -a, rsync -X or a
// restore from a backup would. POSIX only: fails with
// std::errc::operation_not_supported on Windows.
[[nodiscard]] std::expected<void, std::error_code> copy_with_attributes(
    const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qev::platform
