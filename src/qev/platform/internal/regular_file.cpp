#include "qev/platform/internal/regular_file.hpp"

#include <utility>

#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/fault_point.hpp"
#include "qev/platform/internal/file_error.hpp"
#include "qev/platform/internal/private_modes.hpp"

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

#ifdef _WIN32

namespace {

HANDLE as_handle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

// Refuses what is not a regular file on disk: a console or other character
// device (CON, NUL), a pipe, a directory; and a symbolic link, junction or
// other reparse point that redirects the name, opened as itself (a handle
// that followed one is on its target). `reparse` is set when `h` is a
// reparse point that is a regular file as presented (a cloud placeholder,
// a deduplicated file).
std::error_code check_regular(HANDLE h, bool& reparse) {
  const auto kind = handle_kind(h, reparse);
  if (!kind) return kind.error();
  switch (*kind) {
    case EntryKind::regular:
      return {};
    case EntryKind::directory:
      return std::make_error_code(std::errc::is_a_directory);
    case EntryKind::link:
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    default:
      return make_error_code(FileErrc::not_regular_file);
  }
}

std::expected<HANDLE, std::error_code> open_checked(const fs::path& path, DWORD access,
                                                    bool follow) {
  if (const std::error_code fault = fault_point(FileCall::open, path))
    return std::unexpected(fault);
  // Backup semantics lets a directory be opened too, so that it is reported
  // as one rather than as "access denied".
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h =
      CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A directory opened for writing is refused before backup semantics
    // come into play; say what it is.
    const std::error_code error = last_windows_error();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (follow || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0))
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return std::unexpected(error);
  }
  bool reparse = false;
  if (const std::error_code bad = check_regular(h, reparse)) {
    CloseHandle(h);
    return std::unexpected(bad);
  }
  if (reparse && !follow) {
    // Opened as itself, such a file may not give its content.
    auto presented = reopen_as_presented(path, h, access, flags);
    CloseHandle(h);
    return presented;
  }
  return h;
}

}  // namespace

RegularFile::~RegularFile() {
  if (handle_ != kClosed) CloseHandle(as_handle(handle_));
}

std::expected<RegularFile, std::error_code> RegularFile::open_to_read(const fs::path& path) {
  auto h = open_checked(path, GENERIC_READ, /*follow=*/true);
  if (!h) return std::unexpected(h.error());
  return RegularFile(reinterpret_cast<Handle>(*h), path);
}

std::expected<RegularFile, std::error_code> RegularFile::open_to_update(const fs::path& path) {
  auto h = open_checked(path, GENERIC_READ | GENERIC_WRITE, /*follow=*/false);
  if (!h) return std::unexpected(h.error());
  return RegularFile(reinterpret_cast<Handle>(*h), path);
}

std::expected<std::uint64_t, std::error_code> RegularFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size)) return std::unexpected(last_windows_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<std::size_t, std::error_code> RegularFile::read(char* buffer, std::size_t capacity) {
  if (const std::error_code fault = fault_point(FileCall::read, path_))
    return std::unexpected(fault);
  const DWORD ask = capacity > 0x40000000 ? 0x40000000 : static_cast<DWORD>(capacity);
  DWORD got = 0;
  if (!ReadFile(as_handle(handle_), buffer, ask, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(last_windows_error());
  }
  return got;
}

std::expected<void, std::error_code> RegularFile::write(std::string_view data) {
  if (const std::error_code fault = fault_point(FileCall::write, path_))
    return std::unexpected(fault);
  while (!data.empty()) {
    const DWORD ask = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD done = 0;
    if (!WriteFile(as_handle(handle_), data.data(), ask, &done, nullptr))
      return std::unexpected(last_windows_error());
    if (done == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data.remove_prefix(done);
  }
  return {};
}

std::expected<void, std::error_code> RegularFile::truncate() {
  if (const std::error_code fault = fault_point(FileCall::truncate, path_))
    return std::unexpected(fault);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(as_handle(handle_), zero, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(as_handle(handle_)))
    return std::unexpected(last_windows_error());
  return {};
}

std::expected<RegularFile, std::error_code> RegularFile::create_new(const fs::path& path) {
  if (const std::error_code fault = fault_point(FileCall::open, path))
    return std::unexpected(fault);
  // CREATE_NEW fails on any existing entry, a dangling link included.
  //
  // Every access is shared, writing too: a peer that opens the new name
  // while it is held here must get what it asks for. The store's file layer
  // creates a new database through this call, and SQLite in another process
  // opening that name for writing in the same instant would otherwise meet a
  // sharing violation, fall back to opening it read-only and fail its first
  // write.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_windows_error());
  return RegularFile(reinterpret_cast<Handle>(h), path);
}

std::expected<void, std::error_code> RegularFile::sync() {
  if (const std::error_code fault = fault_point(FileCall::sync, path_))
    return std::unexpected(fault);
  if (!FlushFileBuffers(as_handle(handle_))) return std::unexpected(last_windows_error());
  return {};
}

std::expected<void, std::error_code> RegularFile::close() {
  if (handle_ == kClosed) return {};
  if (!CloseHandle(as_handle(std::exchange(handle_, kClosed))))
    return std::unexpected(last_windows_error());
  return {};
}

bool RegularFile::is_same_file(const fs::path& path) const {
  HANDLE other =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  const bool same = GetFileInformationByHandle(as_handle(handle_), &a) &&
                    GetFileInformationByHandle(other, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(other);
  return same;
}

#else  // POSIX

namespace {

std::error_code kind_error(mode_t mode) {
  if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(mode)) return make_error_code(FileErrc::not_regular_file);
  return {};
}

// O_NONBLOCK: opening a FIFO then returns at once instead of waiting for a
// peer (and a FIFO is refused right after). It has no effect on the reads
// and writes of a regular file. O_NOCTTY: a terminal never becomes ours.
std::expected<int, std::error_code> open_checked(const fs::path& path, int access, bool follow) {
  if (const std::error_code fault = fault_point(FileCall::open, path))
    return std::unexpected(fault);
  // Looking first keeps us from opening a device at all, which for some
  // devices already does something; the check on the descriptor below is
  // the one that holds if the entry changes in between.
  struct stat seen {};
  const int looked = follow ? ::stat(path.c_str(), &seen) : ::lstat(path.c_str(), &seen);
  if (looked == 0) {
    if (!follow && S_ISLNK(seen.st_mode))
      return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    if (const std::error_code bad = kind_error(seen.st_mode)) return std::unexpected(bad);
  }
  int flags = access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP && !follow)
      return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    return std::unexpected(last_errno());
  }
  struct stat opened {};
  std::error_code bad;
  if (::fstat(fd, &opened) != 0) {
    bad = last_errno();
  } else {
    bad = kind_error(opened.st_mode);
  }
  if (bad) {
    ::close(fd);
    return std::unexpected(bad);
  }
  return fd;
}

}  // namespace

RegularFile::~RegularFile() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
}

std::expected<RegularFile, std::error_code> RegularFile::open_to_read(const fs::path& path) {
  auto fd = open_checked(path, O_RDONLY, /*follow=*/true);
  if (!fd) return std::unexpected(fd.error());
  return RegularFile(*fd, path);
}

std::expected<RegularFile, std::error_code> RegularFile::open_to_update(const fs::path& path) {
  auto fd = open_checked(path, O_RDWR, /*follow=*/false);
  if (!fd) return std::unexpected(fd.error());
  return RegularFile(*fd, path);
}

std::expected<std::uint64_t, std::error_code> RegularFile::size() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return std::unexpected(last_errno());
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<std::size_t, std::error_code> RegularFile::read(char* buffer, std::size_t capacity) {
  if (const std::error_code fault = fault_point(FileCall::read, path_))
    return std::unexpected(fault);
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_errno());
  }
}

std::expected<void, std::error_code> RegularFile::write(std::string_view data) {
  if (const std::error_code fault = fault_point(FileCall::write, path_))
    return std::unexpected(fault);
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> RegularFile::truncate() {
  if (const std::error_code fault = fault_point(FileCall::truncate, path_))
    return std::unexpected(fault);
  int rc = -1;
  do {
    rc = ::ftruncate(static_cast<int>(handle_), 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(last_errno());
  return {};
}

std::expected<RegularFile, std::error_code> RegularFile::create_new(const fs::path& path) {
  if (const std::error_code fault = fault_point(FileCall::open, path))
    return std::unexpected(fault);
  // O_EXCL fails on any existing entry, a dangling link included.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_errno());
  return RegularFile(fd, path);
}

std::expected<void, std::error_code> RegularFile::sync() {
  if (const std::error_code fault = fault_point(FileCall::sync, path_))
    return std::unexpected(fault);
  if (::fsync(static_cast<int>(handle_)) != 0) return std::unexpected(last_errno());
  return {};
}

std::expected<void, std::error_code> RegularFile::close() {
  if (handle_ == kClosed) return {};
  if (::close(static_cast<int>(std::exchange(handle_, kClosed))) != 0 && errno != EINTR)
    return std::unexpected(last_errno());
  return {};
}

bool RegularFile::is_same_file(const fs::path& path) const {
  struct stat mine {};
  struct stat other {};
  return ::fstat(static_cast<int>(handle_), &mine) == 0 && ::stat(path.c_str(), &other) == 0 &&
         mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

#endif

RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    RegularFile old(std::exchange(other.handle_, kClosed), std::move(other.path_));
    std::swap(handle_, old.handle_);
    std::swap(path_, old.path_);
  }
  return *this;
}

bool RegularFile::is_open() const noexcept {
  return handle_ != kClosed;
}

}  // namespace qev::platform
