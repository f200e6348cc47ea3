// Creating directories, removing directory entries by name and telling what
// an entry is, for the modules, which use no file-system call of the
// standard library that changes the disk directly (so that every such call
// passes through the platform layer and its fault seam,
// platform/internal/fault_point.hpp), nor the standard library's answer to "is this a
// link" (MinGW's std::filesystem::symlink_status follows links, as stat
// does: its library has no symbolic links).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace qev::platform {

// What stands at a name, the entry itself rather than what a link there
// leads to.
enum class EntryKind : unsigned char {
  absent,     // nothing (or a parent that is missing)
  regular,    // a regular file
  directory,  // a directory (not a link to one)
  link,       // a symbolic link, dangling or not; on Windows a reparse
              // point that redirects the name: a symbolic link, a junction,
              // a mount point (see reparse_tag_kind)
  other,      // a FIFO, socket or device node
};

// What a Windows reparse point with tag `tag` is, as an entry:
//   - a name surrogate (bit 29 of the tag: a symbolic link, a junction or
//     mount point, any other tag that stands for another name): `link`,
//     since opening the name opens something else;
//   - a socket, FIFO or device node made by the Linux subsystem or by
//     AF_UNIX (0x80000023 to 0x80000026): `other`, as on POSIX;
//   - any other tag (a cloud file's placeholder, a deduplicated or
//     system-compressed file, a projected file): `presented`, what the
//     entry's attributes make of it (a regular file or a directory), since a
//     filter of the file system serves that content under this very name.
// Pure, so that the decision is the same (and tested) on every target.
[[nodiscard]] EntryKind reparse_tag_kind(std::uint32_t tag, EntryKind presented) noexcept;

// What an entry is from its Windows file attributes (FILE_ATTRIBUTE_*, as
// GetFileAttributesW or a handle reports them) and its reparse tag, which
// counts only when the attributes hold FILE_ATTRIBUTE_REPARSE_POINT: a
// directory, a device (`other`) or a regular file, as reparse_tag_kind makes
// of the tag for a reparse point. Pure, like reparse_tag_kind.
[[nodiscard]] EntryKind attributes_kind(std::uint32_t attributes, std::uint32_t tag) noexcept;

// The kind of the entry at `path`, looked at without following a link and
// without opening it. POSIX: lstat. Windows: GetFileAttributesW, which
// describes a reparse point itself (FILE_ATTRIBUTE_REPARSE_POINT), never its
// target, and for a reparse point its tag as the directory lists it
// (FindFirstFileW), told apart by reparse_tag_kind; a tag that cannot be
// read counts as a link. The system's error when it cannot tell (no access
// to a parent).
[[nodiscard]] std::expected<EntryKind, std::error_code> entry_kind(
    const std::filesystem::path& path);

#ifdef _WIN32
// What the file or directory open as `handle` (a HANDLE) is, told by
// attributes_kind from the handle's attributes and reparse tag; a handle
// opened with FILE_FLAG_OPEN_REPARSE_POINT is the reparse point itself.
// Anything not on disk (a console, a pipe) is `other`. `reparse` is set when
// the entry is a reparse point. The system's error when it cannot tell.
[[nodiscard]] std::expected<EntryKind, std::error_code> handle_kind(void* handle, bool& reparse);

// The file open as `opened` (a handle on a reparse point that is the file
// it presents, opened with FILE_FLAG_OPEN_REPARSE_POINT, which may not give
// the file's content), opened again at `path` with `access` and `flags`
// (OPEN_EXISTING, every sharing, without FILE_FLAG_OPEN_REPARSE_POINT) so
// that the file system serves its content. The new handle is checked to be
// the same file (volume and file index): when the name now leads elsewhere
// (a link put there meanwhile) it is closed and the call fails with
// std::errc::too_many_symbolic_link_levels. The caller closes both handles.
[[nodiscard]] std::expected<void*, std::error_code> reopen_as_presented(
    const std::filesystem::path& path, void* opened, unsigned long access, unsigned long flags);
#endif

// Makes `dir` a directory, creating it and every missing parent. A directory
// already there (links followed) succeeds without touching anything, and so
// does one that another thread or process creates at the same moment. Any
// other entry at `dir` fails (std::errc::file_exists or the system's error).
// Every level made is private to its owner (0700 on POSIX, whatever the
// umask; see private_modes.hpp); levels already there keep their modes.
// A failure part-way leaves the parents made so far in place. Each level is
// synced into its parent directory right after it is made (see
// dir_sync.hpp), so on success every name of the chain survives a power cut,
// and a directory that was already there costs no sync.
[[nodiscard]] std::expected<void, std::error_code> create_directories(
    const std::filesystem::path& dir);

// Removes the entry at `path` itself: a file, an empty directory, or a
// symbolic link (never its target; on Windows a junction or a directory
// link included, dangling or not, as entry_kind() sees it).
// Nothing there succeeds.
[[nodiscard]] std::expected<void, std::error_code> remove_entry(const std::filesystem::path& path);

}  // namespace qev::platform
