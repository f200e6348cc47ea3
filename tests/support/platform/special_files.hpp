// Making the unusual file-system entries and conditions that tests need in
// order to show how the library meets them: FIFOs and a file-size limit.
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

}  // namespace qev::platform
