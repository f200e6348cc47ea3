// make_empty_file(), declared in staged_file.hpp.
#include "qev/platform/internal/dir_sync.hpp"
#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/fault_point.hpp"
#include "qev/platform/internal/file_error.hpp"
#include "qev/platform/internal/private_modes.hpp"
#include "qev/platform/internal/staged_file.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace qev::platform {

namespace fs = std::filesystem;

namespace {

// Puts a new empty file in place of whatever stands at `path`.
std::expected<void, std::error_code> replace_with_empty(const fs::path& path) {
  auto staged = StagedFile::create(unique_sibling(path));
  if (!staged) return std::unexpected(staged.error());
  if (auto committed = staged->commit(path); !committed) {
    staged->discard();
    return std::unexpected(committed.error());
  }
  return {};
}

}  // namespace

#ifdef _WIN32

std::expected<void, std::error_code> make_empty_file(const fs::path& path) {
  // The entry itself, a link rather than its target. A file that a filter
  // serves under its own name (a cloud placeholder, a deduplicated file) is
  // the marker, kept like any other.
  if (const auto there = entry_kind(path); there) {
    if (*there == EntryKind::link || *there == EntryKind::other) return replace_with_empty(path);
    if (*there == EntryKind::directory)
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  if (const std::error_code fault = fault_point(FileCall::open, path))
    return std::unexpected(fault);
  // OPEN_ALWAYS keeps an existing file (and its creation time); the reparse
  // flag opens a link that appeared meanwhile as itself.
  HANDLE h = CreateFileW(
      path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_windows_error());
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  bool reparse = false;
  const auto kind = handle_kind(h, reparse);
  if (!kind || *kind != EntryKind::regular) {
    CloseHandle(h);
    return replace_with_empty(path);
  }
  if (reparse) {
    // The content is cut through the file as its filter presents it.
    auto presented = reopen_as_presented(path, h, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
    CloseHandle(h);
    if (!presented) {
      if (presented.error() == std::errc::too_many_symbolic_link_levels)
        return replace_with_empty(path);
      return std::unexpected(presented.error());
    }
    h = *presented;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    const std::error_code error = from_windows_error(GetLastError());
    CloseHandle(h);
    return std::unexpected(error);
  }
  if (info.nFileSizeHigh == 0 && info.nFileSizeLow == 0) {
    if (!created) {
      CloseHandle(h);
      return {};
    }
    // A new file is flushed itself (its record) and then its name.
    std::error_code error = fault_point(FileCall::sync, path);
    if (!error && !FlushFileBuffers(h)) error = last_windows_error();
    CloseHandle(h);
    if (error) return std::unexpected(error);
    return sync_parent_directory(path);
  }
  // The cut is flushed like any other change of content.
  std::error_code error = fault_point(FileCall::truncate, path);
  if (!error) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
      error = last_windows_error();
  }
  if (!error) error = fault_point(FileCall::sync, path);
  if (!error && !FlushFileBuffers(h)) error = last_windows_error();
  CloseHandle(h);
  if (error) return std::unexpected(error);
  return {};
}

#else  // POSIX

std::expected<void, std::error_code> make_empty_file(const fs::path& path) {
  struct stat seen {};
  const bool there = ::lstat(path.c_str(), &seen) == 0;
  if (there && !S_ISREG(seen.st_mode)) {
    if (S_ISDIR(seen.st_mode))
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return replace_with_empty(path);
  }
  // No O_TRUNC: a FIFO or device that appeared since the look above must not
  // be touched, so the cut happens only after fstat() says what this is.
  // O_NONBLOCK makes a FIFO without a reader fail (ENXIO) instead of waiting.
  if (const std::error_code fault = fault_point(FileCall::open, path))
    return std::unexpected(fault);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) return replace_with_empty(path);
    return std::unexpected(last_errno());
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const std::error_code error = last_errno();
    ::close(fd);
    return std::unexpected(error);
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    if (S_ISDIR(opened.st_mode))
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return replace_with_empty(path);
  }
  std::error_code error;
  if (opened.st_size != 0) {
    // The cut is flushed like any other change of content.
    error = fault_point(FileCall::truncate, path);
    int rc = 0;
    if (!error) {
      do {
        rc = ::ftruncate(fd, 0);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) error = last_errno();
    }
    if (!error) error = fault_point(FileCall::sync, path);
    if (!error && ::fsync(fd) != 0) error = last_errno();
  }
  ::close(fd);
  if (error) return std::unexpected(error);
  // Nothing was there before the open, so this call made the file (or a
  // writer beside us did, which changes nothing): its name is flushed.
  if (!there) return sync_parent_directory(path);  // the new name is all to flush
  return {};
}

#endif

}  // namespace qev::platform
