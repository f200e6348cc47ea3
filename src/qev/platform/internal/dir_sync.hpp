// Making a directory's entries durable.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace qev::platform {

// Flushes the directory `dir` itself (its list of names, not the files in
// it) to the disk, so a file created in it survives a crash under its name.
// POSIX: fsync on the directory. Windows: FlushFileBuffers on a handle of the
// directory opened for writing with backup semantics, which NTFS honours by
// writing the directory and its journal out. A Windows file system that does
// not offer it (see directory_flush_error) is left to its own journal:
// nothing is flushed and the call succeeds; every other error fails it.
[[nodiscard]] std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// The two Windows calls of a directory flush, and what an error of each
// means.
enum class DirectoryFlushStep : unsigned char {
  open,   // CreateFileW of the directory for writing, with backup semantics
  flush,  // FlushFileBuffers on that handle
};
enum class DirectoryFlushError : unsigned char {
  not_offered,  // the file system has no directory flush: the call succeeds
  failed,       // the flush was asked for and did not happen: the call fails
};

// What the Windows error `error` (a GetLastError() value) of `step` means.
// Only an answer that says this file system (or share) takes no such
// request is "not offered"; a flush refused on a handle that may write, or
// any error of an I/O that was tried, is a failure. Pure, so that the
// decision is the same (and tested) on every target.
[[nodiscard]] DirectoryFlushError directory_flush_error(DirectoryFlushStep step,
                                                        std::uint32_t error) noexcept;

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
// as without the mark. Windows: every name counts as durable and marking
// does nothing, so the spool's log, whose name SQLite's Windows layer never
// flushes, rests on NTFS's journal (see docs/guarantees.md).
[[nodiscard]] bool name_marked_durable(const std::filesystem::path& file);
void mark_name_durable(const std::filesystem::path& file);

}  // namespace qev::platform
