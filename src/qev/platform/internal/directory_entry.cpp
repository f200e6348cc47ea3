#include "qev/platform/internal/directory_entry.hpp"

#include <optional>
#include <vector>

#include "qev/platform/internal/dir_sync.hpp"
#include "qev/platform/internal/fault_point.hpp"
#include "qev/platform/internal/file_error.hpp"
#include "qev/platform/internal/private_modes.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>

#include <cerrno>
#endif

namespace qev::platform {

namespace fs = std::filesystem;

namespace {

// Makes the one directory `dir`, private to its owner (private_modes.hpp).
// std::filesystem::create_directory would ask for 0777 and leave the rest to
// the umask.
void make_directory(const fs::path& dir, std::error_code& ec) {
#ifdef _WIN32
  fs::create_directory(dir, ec);
#else
  ec.clear();
  if (::mkdir(dir.c_str(), static_cast<mode_t>(kPrivateDirectoryMode)) != 0) ec = last_errno();
#endif
}

#ifdef _WIN32
// The reparse tag of the entry at `path` as its directory lists it, read
// without opening the entry (opening a placeholder could make its provider
// fetch it); none when the listing is refused.
std::optional<std::uint32_t> listed_reparse_tag(const fs::path& path) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(search);
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return std::nullopt;
  return static_cast<std::uint32_t>(found.dwReserved0);
}
#endif

}  // namespace

EntryKind reparse_tag_kind(std::uint32_t tag, EntryKind presented) noexcept {
  // IsReparseTagNameSurrogate.
  constexpr std::uint32_t kNameSurrogate = 0x20000000;
  if ((tag & kNameSurrogate) != 0) return EntryKind::link;
  switch (tag) {
    case 0x80000023:  // IO_REPARSE_TAG_AF_UNIX: a socket
    case 0x80000024:  // IO_REPARSE_TAG_LX_FIFO
    case 0x80000025:  // IO_REPARSE_TAG_LX_CHR
    case 0x80000026:  // IO_REPARSE_TAG_LX_BLK
      return EntryKind::other;
    default:
      return presented;
  }
}

std::expected<EntryKind, std::error_code> entry_kind(const fs::path& path) {
#ifdef _WIN32
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return EntryKind::absent;
    return std::unexpected(from_windows_error(error));
  }
  const EntryKind presented = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::directory
                              : (attributes & FILE_ATTRIBUTE_DEVICE) != 0  ? EntryKind::other
                                                                           : EntryKind::regular;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return presented;
  // A tag that cannot be read is taken for a link: refusing a file is
  // recoverable, writing through a link is not.
  const std::optional<std::uint32_t> tag = listed_reparse_tag(path);
  return tag ? reparse_tag_kind(*tag, presented) : EntryKind::link;
#else
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::absent;
    return std::unexpected(last_errno());
  }
  if (S_ISLNK(seen.st_mode)) return EntryKind::link;
  if (S_ISREG(seen.st_mode)) return EntryKind::regular;
  if (S_ISDIR(seen.st_mode)) return EntryKind::directory;
  return EntryKind::other;
#endif
}

std::expected<void, std::error_code> create_directories(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // The missing levels, deepest first, up to the first that is there.
  std::vector<fs::path> missing;
  for (fs::path level = dir.lexically_normal(); !level.empty();) {
    const auto kind = entry_kind(level);
    if (level.has_filename() && kind && *kind != EntryKind::absent) {
      // Nothing can be made below a plain file (or a link to one).
      if (!missing.empty() && !fs::is_directory(level, ec)) {
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
      }
      break;
    }
    if (level.has_filename()) missing.push_back(level);
    fs::path parent = level.parent_path();
    if (parent == level) break;
    level = std::move(parent);
  }
  // Each level is made and then synced into its parent, top down, so a name
  // is on the disk before anything is made below it: a power cut never
  // leaves a directory whose entries were acknowledged but whose own name
  // was not.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (const std::error_code fault = fault_point(FileCall::create_directory, *it))
      return std::unexpected(fault);
    // Someone else may have made it meanwhile, which is as good; the sync
    // below then does not wait for theirs.
    make_directory(*it, ec);
    if (ec) {
      std::error_code again;
      if (!fs::is_directory(*it, again)) return std::unexpected(ec);
    }
    if (auto synced = sync_parent_directory(*it); !synced) return std::unexpected(synced.error());
  }
  // The first level that was there may be a plain file, or a link to one.
  if (!fs::is_directory(dir, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::file_exists));
  }
  return {};
}

std::expected<void, std::error_code> remove_entry(const fs::path& path) {
  if (const std::error_code fault = fault_point(FileCall::remove, path))
    return std::unexpected(fault);
#ifdef _WIN32
  // The entry's own attributes: a directory link or junction is removed as a
  // directory entry, a file link as a file, neither followed. (MinGW's
  // std::filesystem::remove looks through a link, and leaves a dangling one
  // in place.)
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(from_windows_error(error));
  }
  const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(path.c_str())
                                                                    : DeleteFileW(path.c_str());
  if (!removed) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(from_windows_error(error));
  }
  return {};
#else
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
#endif
}

}  // namespace qev::platform
