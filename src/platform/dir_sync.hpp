// Making a directory's entries durable.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace platform {

// Flushes the directory `dir` itself (its list of names, not the files in
// it) to the disk, so a file created in it survives a crash under its name.
// POSIX: fsync on the directory. Windows: nothing to do (NTFS journals its
// directory changes and offers no way to flush a directory), so it succeeds.
[[nodiscard]] std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

}  // namespace platform
