/*
 * Implements one owning file object twice, over Win32 handles and over POSIX descriptors, with a
 * destructor common to both. The handle and owned_ travel together: create() sets the flag,
 * standard_output() leaves it false, and close() reaches the system only when it is set. Move
 * assignment and destruction also go through close() but drop its error, so a caller that needs
 * the result must call close() itself first.
 */
#include "platform/output_file.hpp"

#include <cerrno>
#include <climits>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace platform {

#ifdef _WIN32

namespace {
std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}
}  // namespace

std::expected<OutputFile, std::error_code> OutputFile::create(const std::filesystem::path& path) {
  // Shared for reading and deletion: a parent reads the file while the
  // writer lives, and a scratch directory is removed after a killed writer.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  OutputFile file;
  file.handle_ = h;
  file.owned_ = true;
  return file;
}

OutputFile OutputFile::standard_output() {
  OutputFile file;
  file.handle_ = GetStdHandle(STD_OUTPUT_HANDLE);
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), owned_(std::exchange(other.owned_, false)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, nullptr);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

std::expected<void, std::error_code> OutputFile::write_all(std::string_view data) {
  // Null is the state after close() or a move; GetStdHandle can itself return null or
  // INVALID_HANDLE_VALUE.
  if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE)
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  while (!data.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // is asked for as 1, 1 and 0.5 when each write is full.
    const DWORD chunk = data.size() > 1u << 30 ? DWORD{1u << 30} : static_cast<DWORD>(data.size());
    if (!WriteFile(handle_, data.data(), chunk, &written, nullptr)) return last_error();
    // Success with zero bytes would leave data unchanged and the loop endless, so it becomes an
    // error.
    if (written == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data.remove_prefix(written);
  }
  return {};
}

std::expected<void, std::error_code> OutputFile::close() {
  // Both members are reset before anything can fail, so a second close() returns success and the
  // destructor cannot close the handle again.
  HANDLE h = std::exchange(handle_, nullptr);
  if (!std::exchange(owned_, false) || h == nullptr) return {};
  if (!CloseHandle(h)) return last_error();
  return {};
}

#else  // POSIX

std::expected<OutputFile, std::error_code> OutputFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  OutputFile file;
  file.fd_ = fd;
  file.owned_ = true;
  return file;
}

OutputFile OutputFile::standard_output() {
  OutputFile file;
  file.fd_ = STDOUT_FILENO;
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Without this check, self-assignment would close the object's own descriptor.
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

// On failure, the bytes already accepted stay written and their count is not reported, so
// repeating the whole call could duplicate them.
std::expected<void, std::error_code> OutputFile::write_all(std::string_view data) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    // An interrupted write transferred nothing, so the same bytes are offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> OutputFile::close() {
  const int fd = std::exchange(fd_, -1);
  // Standard output stays open here, yet this object has let go of it and later writes fail.
  if (!std::exchange(owned_, false) || fd < 0) return {};
  // POSIX leaves the descriptor closed even when close() reports an error;
  // it is never retried.
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

#endif

OutputFile::~OutputFile() {
  (void)close();
}

}  // namespace platform
