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
// returned, and it vouches for one file under one name in one directory: it
// holds the device, inode number and birth time of the file and of its
// directory, and counts only while all of them are still the same. A copy
// or a restore of the file (cp -a, rsync -X, tar --xattrs, a move across file
// systems, an overlay copy-up) carries the attribute to a new inode, or into
// a new directory, born later, so there it does not count and the directory
// is synced again. Renaming the file within its directory keeps the mark;
// the rename's own directory sync is its writer's business.
//
// POSIX: an extended attribute ("user.qev.name-synced") of the file itself,
// read and set without following a link. Marks are made only on Linux, where
// statx() reports birth times, and only on file systems that record them
// (ext4, XFS, Btrfs, tmpfs among others): elsewhere, and where the file
// system has no extended attributes, nothing is marked and
// name_marked_durable() stays false, so the directory is synced every time,
// as without the mark. Windows: NTFS journals its names and there is no
// directory sync; every name counts as durable and marking does nothing.
[[nodiscard]] bool name_marked_durable(const std::filesystem::path& file);
void mark_name_durable(const std::filesystem::path& file);

}  // namespace qev::platform
