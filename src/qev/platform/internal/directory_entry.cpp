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

EntryKind attributes_kind(std::uint32_t attributes, std::uint32_t tag) noexcept {
  // FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DEVICE, FILE_ATTRIBUTE_REPARSE_POINT.
  constexpr std::uint32_t kDirectory = 0x10;
  constexpr std::uint32_t kDevice = 0x40;
  constexpr std::uint32_t kReparsePoint = 0x400;
  const EntryKind presented = (attributes & kDirectory) != 0 ? EntryKind::directory
                              : (attributes & kDevice) != 0  ? EntryKind::other
                                                             : EntryKind::regular;
  if ((attributes & kReparsePoint) == 0) return presented;
  return reparse_tag_kind(tag, presented);
}

std::expected<EntryKind, std::error_code> entry_kind(const fs::path& path) {
#ifdef _WIN32
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return EntryKind::absent;
    return std::unexpected(from_windows_error(error));
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return attributes_kind(attributes, 0);
  // A tag that cannot be read is taken for a link: refusing a file is
  // recoverable, writing through a link is not.
  const std::optional<std::uint32_t> tag = listed_reparse_tag(path);
  return tag ? attributes_kind(attributes, *tag) : EntryKind::link;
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

#ifdef _WIN32
std::expected<EntryKind, std::error_code> handle_kind(void* handle, bool& reparse) {
  reparse = false;
  if (GetFileType(handle) != FILE_TYPE_DISK) return EntryKind::other;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info))
    return std::unexpected(from_windows_error(GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return attributes_kind(info.dwFileAttributes, 0);
  reparse = true;
  FILE_ATTRIBUTE_TAG_INFO tagged{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tagged, sizeof tagged))
    return std::unexpected(from_windows_error(GetLastError()));
  return attributes_kind(tagged.FileAttributes, tagged.ReparseTag);
}

std::expected<void*, std::error_code> reopen_as_presented(const fs::path& path, void* opened,
                                                          unsigned long access,
                                                          unsigned long flags) {
  BY_HANDLE_FILE_INFORMATION before{};
  if (!GetFileInformationByHandle(opened, &before))
    return std::unexpected(from_windows_error(GetLastError()));
  const HANDLE again =
      CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, flags & ~DWORD{FILE_FLAG_OPEN_REPARSE_POINT}, nullptr);
  if (again == INVALID_HANDLE_VALUE) return std::unexpected(from_windows_error(GetLastError()));
  BY_HANDLE_FILE_INFORMATION after{};
  if (!GetFileInformationByHandle(again, &after)) {
    const std::error_code error = from_windows_error(GetLastError());
    CloseHandle(again);
    return std::unexpected(error);
  }
  if (after.dwVolumeSerialNumber != before.dwVolumeSerialNumber ||
      after.nFileIndexHigh != before.nFileIndexHigh ||
      after.nFileIndexLow != before.nFileIndexLow) {
    CloseHandle(again);
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  return again;
}
#endif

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
