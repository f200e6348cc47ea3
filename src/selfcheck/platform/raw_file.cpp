#include "selfcheck/platform/raw_file.hpp"

#include <cerrno>
#include <utility>

#include "qev/platform/internal/file_error.hpp"
#include "qev/platform/internal/private_modes.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qev::selfcheck::platform {

namespace {

int close_handle(int handle) {
#ifdef _WIN32
  return ::_close(handle);
#else
  return ::close(handle);
#endif
}

}  // namespace

RawFile::~RawFile() {
  if (handle_ >= 0) close_handle(handle_);
}

RawFile::RawFile(RawFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

RawFile& RawFile::operator=(RawFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) close_handle(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

RawFile RawFile::create_in_handler(const std::filesystem::path& path) noexcept {
#ifdef _WIN32
  return RawFile(
      ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE));
#else
  int handle = -1;
  do {
    handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (handle < 0 && errno == EINTR);
  return RawFile(handle);
#endif
}

std::expected<RawFile, std::error_code> RawFile::open_existing(const std::filesystem::path& path) {
#ifdef _WIN32
  RawFile file(::_wopen(path.c_str(), _O_WRONLY | _O_BINARY));
#else
  int handle = -1;
  do {
    handle = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  } while (handle < 0 && errno == EINTR);
  RawFile file(handle);
#endif
  if (!file.is_open()) return std::unexpected(qev::platform::last_errno());
  return file;
}

RawFile RawFile::create_new_in_handler(const std::filesystem::path& path) noexcept {
#ifdef _WIN32
  // DeleteFileW removes a file link itself; _O_EXCL is CREATE_NEW, which
  // refuses any entry, a dangling link included.
  (void)DeleteFileW(path.c_str());
  return RawFile(
      ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE));
#else
  (void)::unlink(path.c_str());
  int handle = -1;
  do {
    handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    static_cast<mode_t>(qev::platform::kPrivateFileMode));
  } while (handle < 0 && errno == EINTR);
  return RawFile(handle);
#endif
}

bool RawFile::rename_in_handler(const std::filesystem::path& from,
                                const std::filesystem::path& to) noexcept {
#ifdef _WIN32
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return ::rename(from.c_str(), to.c_str()) == 0;
#endif
}

RawFile RawFile::same_standard_stream() const noexcept {
  if (handle_ < 0) return RawFile();
  for (const int stream : {1, 2}) {
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION mine{};
    BY_HANDLE_FILE_INFORMATION theirs{};
    const auto handle_of = [](int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); };
    const HANDLE other = handle_of(stream);
    if (other == INVALID_HANDLE_VALUE || GetFileType(other) != FILE_TYPE_DISK) continue;
    if (!GetFileInformationByHandle(handle_of(handle_), &mine) ||
        !GetFileInformationByHandle(other, &theirs))
      continue;
    if (mine.dwVolumeSerialNumber != theirs.dwVolumeSerialNumber ||
        mine.nFileIndexHigh != theirs.nFileIndexHigh || mine.nFileIndexLow != theirs.nFileIndexLow)
      continue;
    RawFile file(::_dup(stream));
    if (file.is_open()) (void)::_setmode(file.handle_, _O_BINARY);
    return file;
#else
    struct stat mine {};
    struct stat theirs {};
    if (::fstat(handle_, &mine) != 0 || ::fstat(stream, &theirs) != 0) continue;
    if (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino) continue;
    return RawFile(::fcntl(stream, F_DUPFD_CLOEXEC, 0));
#endif
  }
  return RawFile();
}

RawFile RawFile::standard_output() noexcept {
#ifdef _WIN32
  RawFile file(::_dup(1));
  if (file.is_open()) (void)::_setmode(file.handle_, _O_BINARY);
  return file;
#else
  return RawFile(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
#endif
}

std::expected<RawFile, std::error_code> RawFile::create(const std::filesystem::path& path) {
  RawFile file = create_in_handler(path);
  if (!file.is_open()) return std::unexpected(qev::platform::last_errno());
  return file;
}

bool RawFile::is_regular_file() const noexcept {
  if (handle_ < 0) return false;
#ifdef _WIN32
  struct _stat64 info {};
  return ::_fstat64(handle_, &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFREG;
#else
  struct stat info {};
  return ::fstat(handle_, &info) == 0 && S_ISREG(info.st_mode);
#endif
}

std::expected<void, std::error_code> RawFile::write_all(const char* data,
                                                        std::size_t size) noexcept {
  if (handle_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  while (size > 0) {
#ifdef _WIN32
    const int n =
        ::_write(handle_, data, static_cast<unsigned>(size > 0x40000000 ? 0x40000000 : size));
#else
    const ssize_t n = ::write(handle_, data, size);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(qev::platform::last_errno());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> RawFile::close() {
  if (handle_ < 0) return {};
  const int handle = std::exchange(handle_, -1);
  if (close_handle(handle) != 0 && errno != EINTR) {
    return std::unexpected(qev::platform::last_errno());
  }
  return {};
}

}  // namespace qev::selfcheck::platform
