#include "qev/platform/internal/dir_sync.hpp"

#include "qev/platform/internal/fault_point.hpp"
#include "qev/platform/internal/file_error.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#endif

namespace qev::platform {

namespace {

// The Windows error numbers the decision below knows, as winerror.h has
// them (checked against it in the Windows build).
constexpr std::uint32_t kErrorInvalidFunction = 1;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorNotSupported = 50;
constexpr std::uint32_t kErrorInvalidParameter = 87;

#ifdef _WIN32
static_assert(kErrorInvalidFunction == ERROR_INVALID_FUNCTION);
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(kErrorNotSupported == ERROR_NOT_SUPPORTED);
static_assert(kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
#endif

}  // namespace

DirectoryFlushError directory_flush_error(DirectoryFlushStep step, std::uint32_t error) noexcept {
  switch (error) {
    // The file system has no such request for a directory: its driver
    // answers an unknown request with invalid function (FAT, many network
    // redirectors), or says outright that it does not support it.
    case kErrorInvalidFunction:
    case kErrorNotSupported:
    // A file system that takes no backup-semantics open of a directory, or
    // no flush of a directory object, calls the request itself invalid.
    case kErrorInvalidParameter:
      return DirectoryFlushError::not_offered;
    // Refused at the open: the directory is not handed out for writing (a
    // share or file system that gives no write handle to a directory, or an
    // access list that lets this caller add names but not write the
    // directory), so no flush can be asked for; the names rest on the file
    // system's own journal, as where none is offered. Refused at the flush,
    // on a handle that was granted write access, it is a flush that did not
    // happen.
    case kErrorAccessDenied:
      return step == DirectoryFlushStep::open ? DirectoryFlushError::not_offered
                                              : DirectoryFlushError::failed;
    default:
      return DirectoryFlushError::failed;
  }
}

#ifdef _WIN32

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  if (const std::error_code fault = fault_point(FileCall::open_directory, dir))
    return std::unexpected(fault);
  // Backup semantics open the directory itself; write access is what
  // FlushFileBuffers asks of a handle.
  //
  // `dir` can refuse the open for a moment while a peer thread or process
  // is still making it: CreateDirectoryW holds the new directory open while
  // it makes it, and Wine's shares it with readers only, so a thread that
  // found `dir` already there, made a level below it and now flushes `dir`
  // meets a sharing violation. That handle goes within microseconds; the
  // open is tried again for up to a second, and a directory still refused
  // then fails the flush, as any other error does.
  constexpr DWORD kSharingRetryMilliseconds = 1000;
  const ULONGLONG first_try = GetTickCount64();
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    h = CreateFileW(dir.c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION &&
        GetTickCount64() - first_try < kSharingRetryMilliseconds) {
      Sleep(1);
      continue;
    }
    if (directory_flush_error(DirectoryFlushStep::open, error) == DirectoryFlushError::not_offered)
      return {};
    return std::unexpected(from_windows_error(error));
  }
  if (const std::error_code fault = fault_point(FileCall::sync_directory, dir)) {
    CloseHandle(h);
    return std::unexpected(fault);
  }
  const bool flushed = FlushFileBuffers(h) != 0;
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!flushed &&
      directory_flush_error(DirectoryFlushStep::flush, error) == DirectoryFlushError::failed)
    return std::unexpected(from_windows_error(error));
  return {};
}

#else

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  if (const std::error_code fault = fault_point(FileCall::open_directory, dir))
    return std::unexpected(fault);
  int fd = -1;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_errno());
  if (const std::error_code fault = fault_point(FileCall::sync_directory, dir)) {
    ::close(fd);
    return std::unexpected(fault);
  }
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  return {};
}

#endif

std::expected<void, std::error_code> sync_parent_directory(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

#ifdef _WIN32

bool name_marked_durable(const std::filesystem::path& /*file*/) {
  return true;
}

void mark_name_durable(const std::filesystem::path& /*file*/) {}

#else

namespace {

constexpr const char* kNameSyncedAttribute = "user.qev.name-synced";

// What a copy cannot keep of `file` under its name: the device, inode number
// and birth time of the file and of the directory that holds it, as text.
// Nothing where a birth time is not to be had: an inode number alone may be
// handed to a new file once the old one is gone.
std::optional<std::string> identity(const std::filesystem::path& file) {
#ifdef __linux__
  std::string text = "v1";
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const std::pair<const std::filesystem::path*, int> entries[] = {{&file, AT_SYMLINK_NOFOLLOW},
                                                                  {&dir, 0}};
  for (const auto& [path, flags] : entries) {
    struct statx info {};
    if (::statx(AT_FDCWD, path->c_str(), flags, STATX_INO | STATX_BTIME, &info) != 0) {
      return std::nullopt;
    }
    if ((info.stx_mask & (STATX_INO | STATX_BTIME)) != (STATX_INO | STATX_BTIME)) {
      return std::nullopt;
    }
    for (const unsigned long long field :
         {static_cast<unsigned long long>(info.stx_dev_major),
          static_cast<unsigned long long>(info.stx_dev_minor),
          static_cast<unsigned long long>(info.stx_ino),
          static_cast<unsigned long long>(info.stx_btime.tv_sec),
          static_cast<unsigned long long>(info.stx_btime.tv_nsec)}) {
      text += ' ';
      text += std::to_string(field);
    }
  }
  return text;
#else
  (void)file;
  return std::nullopt;
#endif
}

}  // namespace

bool name_marked_durable(const std::filesystem::path& file) {
  if (fault_point(FileCall::read, file)) return false;
  const auto expected = identity(file);
  if (!expected) return false;
  char value[256] = {};
  const ssize_t n = ::lgetxattr(file.c_str(), kNameSyncedAttribute, value, sizeof value);
  return n > 0 && std::string_view(value, static_cast<std::size_t>(n)) == *expected;
}

void mark_name_durable(const std::filesystem::path& file) {
  if (fault_point(FileCall::write, file)) return;
  const auto value = identity(file);
  if (!value) return;
  // Best effort: without the mark, the next writer syncs the directory again.
  (void)::lsetxattr(file.c_str(), kNameSyncedAttribute, value->data(), value->size(), 0);
}

#endif

}  // namespace qev::platform
