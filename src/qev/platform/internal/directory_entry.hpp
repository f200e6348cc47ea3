// Creating directories and removing directory entries by name, for the
// modules, which use no file-system call of the standard library that
// changes the disk directly (so that every such call passes through the
// platform layer and its fault seam, platform/fault_point.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace qev::platform {

// Makes `dir` a directory, creating it and every missing parent. A directory
// already there (links followed) succeeds without touching anything, and so
// does one that another thread or process creates at the same moment. Any
// other entry at `dir` fails (std::errc::file_exists or the system's error).
// Every level made is private to its owner (0700 on POSIX, whatever the
// umask; see private_modes.hpp); levels already there keep their modes.
// A failure part-way leaves the parents made so far in place. Each level is
// synced into its parent directory right after it is made (POSIX; see
// dir_sync.hpp), so on success every name of the chain survives a power cut,
// and a directory that was already there costs no sync.
[[nodiscard]] std::expected<void, std::error_code> create_directories(
    const std::filesystem::path& dir);

// Removes the entry at `path` itself: a file, an empty directory, or a
// symbolic link (never its target). Nothing there succeeds.
[[nodiscard]] std::expected<void, std::error_code> remove_entry(const std::filesystem::path& path);

}  // namespace qev::platform
