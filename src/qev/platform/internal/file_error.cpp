#include "qev/platform/internal/file_error.hpp"

#include <cerrno>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qev::platform {
namespace {

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qev-file"; }
  std::string message(int value) const override {
    switch (static_cast<FileErrc>(value)) {
      case FileErrc::not_regular_file:
        return "not a regular file";
      case FileErrc::too_large:
        return "larger than the size limit";
      case FileErrc::nul_in_path:
        return "a path cannot hold a NUL character";
    }
    return "unknown file error";
  }
};

}  // namespace

const std::error_category& file_category() noexcept {
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc e) noexcept {
  return {static_cast<int>(e), file_category()};
}

std::error_code last_errno() noexcept {
  const int code = errno;
  return {code != 0 ? code : EIO, std::generic_category()};
}

#ifdef _WIN32
// A user's disk quota used up (winerror.h of MinGW-w64 lacks the name).
constexpr unsigned long kErrorDiskQuotaExceeded = 1295;

std::error_code last_windows_error() noexcept {
  const DWORD code = GetLastError();
  if (code == ERROR_SUCCESS) return std::make_error_code(std::errc::io_error);
  return from_windows_error(code);
}

std::error_code from_windows_error(unsigned long code) noexcept {
  if (code == kErrorDiskQuotaExceeded) return std::make_error_code(std::errc::no_space_on_device);
  std::errc portable;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      portable = std::errc::no_such_file_or_directory;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      portable = std::errc::permission_denied;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      portable = std::errc::file_exists;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      portable = std::errc::no_space_on_device;
      break;
    case ERROR_TOO_MANY_OPEN_FILES:
      portable = std::errc::too_many_files_open;
      break;
    case ERROR_FILE_TOO_LARGE:
      portable = std::errc::file_too_large;
      break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
      portable = std::errc::invalid_argument;
      break;
    case ERROR_DIR_NOT_EMPTY:
      portable = std::errc::directory_not_empty;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      portable = std::errc::not_enough_memory;
      break;
    case ERROR_CANT_RESOLVE_FILENAME:
      portable = std::errc::too_many_symbolic_link_levels;
      break;
    default:
      return {static_cast<int>(code), std::system_category()};
  }
  return std::make_error_code(portable);
}

std::error_code from_system_error_number(int number) noexcept {
  if (number == 0) return {};
  return from_windows_error(static_cast<unsigned long>(number));
}
#else
std::error_code from_windows_error(unsigned long code) noexcept {
  return {static_cast<int>(code), std::system_category()};
}

std::error_code from_system_error_number(int number) noexcept {
  if (number == 0) return {};
  return {number, std::generic_category()};
}
#endif

}  // namespace qev::platform
