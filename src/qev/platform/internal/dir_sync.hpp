// Making a directory's entries durable.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace qev::platform {

// Flushes the directory `dir` itself (its list of names, not the files in
// it) to the disk, so a file created in it survives a crash under its name.
// POSIX: fsync on the directory. Windows: nothing to do (NTFS journals its
// directory changes and offers no way to flush a directory), so it succeeds.
[[nodiscard]] std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// Syncs the directory that holds the entry `path` names (its parent path, or
// "." for a bare name), making a name created, renamed or removed there
// durable.
[[nodiscard]] std::expected<void, std::error_code> sync_parent_directory(
    const std::filesystem::path& path);

// A mark a file carries once its directory has been synced after the file was
// created, so that a later writer knows the file's name is durable without
// syncing the directory again. The mark is set only after sync_directory()
// returned, so wherever it is seen, even after a crash or a power cut, the
// name it vouches for was already on the disk.
//
// POSIX: an extended attribute ("user.qev.name-synced") of the file itself,
// read and set without following a link. It belongs to the file, not to the
// name: a file deleted and made anew under the same name does not carry it.
// Where the file system has no extended attributes, nothing is marked and
// name_marked_durable() stays false, so the directory is synced every time,
// as without the mark. Windows: NTFS journals its names and there is no
// directory sync; every name counts as durable and marking does nothing.
[[nodiscard]] bool name_marked_durable(const std::filesystem::path& file);
void mark_name_durable(const std::filesystem::path& file);

}  // namespace qev::platform
