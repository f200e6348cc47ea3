#include "platform/staged_file.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "platform/clock.hpp"
#include "platform/dir_sync.hpp"
#include "platform/file_error.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace platform {

namespace fs = std::filesystem;

namespace {

// Removing a leftover and creating the file exclusively can race with
// another writer doing the same; a few rounds settle it.
constexpr int kCreateAttempts = 4;

}  // namespace

#ifdef _WIN32

namespace {

HANDLE as_handle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

std::error_code last_error() {
  return from_windows_error(GetLastError());
}

// Removes the entry at `path` itself (a link, not its target). Nothing there
// is fine.
std::error_code remove_entry(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      return std::make_error_code(std::errc::is_a_directory);
    // A link to a directory is removed as a directory entry.
    if (!RemoveDirectoryW(path.c_str())) return last_error();
    return {};
  }
  if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return last_error();
  return {};
}

}  // namespace

StagedFile::~StagedFile() {
  close_quietly();
}

void StagedFile::close_quietly() noexcept {
  if (handle_ != -1) CloseHandle(as_handle(std::exchange(handle_, -1)));
}

std::expected<StagedFile, std::error_code> StagedFile::create(const fs::path& temp) {
  std::error_code error;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if ((error = remove_entry(temp))) return std::unexpected(error);
    // CREATE_NEW fails on any existing entry, a dangling link included.
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      StagedFile file;
      file.handle_ = reinterpret_cast<std::intptr_t>(h);
      file.temp_ = temp;
      return file;
    }
    error = last_error();
    if (error != std::errc::file_exists) return std::unexpected(error);
  }
  return std::unexpected(error);
}

std::expected<void, std::error_code> StagedFile::write(std::string_view data) {
  while (!data.empty()) {
    const DWORD ask = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD done = 0;
    if (!WriteFile(as_handle(handle_), data.data(), ask, &done, nullptr))
      return std::unexpected(last_error());
    if (done == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data.remove_prefix(done);
  }
  return {};
}

std::expected<void, std::error_code> StagedFile::commit(const fs::path& target) {
  if (!FlushFileBuffers(as_handle(handle_))) return std::unexpected(last_error());
  const HANDLE h = as_handle(std::exchange(handle_, -1));
  if (!CloseHandle(h)) return std::unexpected(last_error());
  // Write-through: the call returns once the rename is on the disk.
  if (!MoveFileExW(temp_.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(last_error());
  renamed_ = true;
  return {};
}

void StagedFile::discard() noexcept {
  close_quietly();
  if (!renamed_ && !temp_.empty()) DeleteFileW(temp_.c_str());
}

#else  // POSIX

namespace {

fs::path directory_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

std::error_code remove_entry(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR || errno == EPERM) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      return std::make_error_code(std::errc::is_a_directory);
  }
  return last_errno();
}

}  // namespace

StagedFile::~StagedFile() {
  close_quietly();
}

void StagedFile::close_quietly() noexcept {
  if (handle_ != -1) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

std::expected<StagedFile, std::error_code> StagedFile::create(const fs::path& temp) {
  std::error_code error;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if ((error = remove_entry(temp))) return std::unexpected(error);
    // O_EXCL fails on any existing entry, a dangling link included.
    int fd = -1;
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                  0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      StagedFile file;
      file.handle_ = fd;
      file.temp_ = temp;
      return file;
    }
    error = last_errno();
    if (error != std::errc::file_exists) return std::unexpected(error);
  }
  return std::unexpected(error);
}

std::expected<void, std::error_code> StagedFile::write(std::string_view data) {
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

std::expected<void, std::error_code> StagedFile::commit(const fs::path& target) {
  const int fd = static_cast<int>(handle_);
  if (::fsync(fd) != 0) return std::unexpected(last_errno());
  handle_ = -1;
  // Some file systems report a failed write only when the file is closed.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_errno());
  if (::rename(temp_.c_str(), target.c_str()) != 0) return std::unexpected(last_errno());
  renamed_ = true;
  // The rename is a change of the directory; without this sync a power cut
  // could bring back the old entry (or none) after the caller was told that
  // the new file is in place.
  if (auto synced = sync_directory(directory_of(target)); !synced)
    return std::unexpected(synced.error());
  return {};
}

void StagedFile::discard() noexcept {
  close_quietly();
  if (!renamed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

#endif

StagedFile::StagedFile(StagedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      temp_(std::move(other.temp_)),
      renamed_(other.renamed_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    close_quietly();
    handle_ = std::exchange(other.handle_, -1);
    temp_ = std::move(other.temp_);
    renamed_ = other.renamed_;
  }
  return *this;
}

fs::path unique_sibling(const fs::path& path) {
  static std::atomic<unsigned long long> counter{0};
  fs::path sibling = path;
  sibling += "." + std::to_string(process_id()) + "-" + std::to_string(++counter) + ".tmp";
  return sibling;
}

}  // namespace platform
