// Errors of the file layer that the operating system has no code for, and the
// translation of Windows error numbers into the portable ones.
#pragma once

#include <system_error>

namespace qev::platform {

enum class FileErrc {
  // Something other than a regular file (a FIFO, socket, device or the
  // like) where a regular file was expected. Directories have their own
  // code, std::errc::is_a_directory.
  not_regular_file = 1,
  // More bytes than the reader accepts from this file or stream.
  too_large,
  // A text holding a NUL character where a path was to be made of it.
  nul_in_path,
};

const std::error_category& file_category() noexcept;

std::error_code make_error_code(FileErrc e) noexcept;

// The portable form of a Windows error number (GetLastError()): the common
// file-system failures become their std::errc (generic category) so that
// callers and messages agree on both targets; anything else keeps its
// Windows code (system category). Not used on POSIX.
std::error_code from_windows_error(unsigned long code) noexcept;

// The portable form of the error number an operating-system call left
// behind, as SQLite reports it (sqlite3_system_errno()): errno on POSIX, a
// Windows error number (GetLastError()) on Windows, translated as above.
// Empty for 0.
std::error_code from_system_error_number(int number) noexcept;

// errno as an error code; EIO when errno holds nothing.
std::error_code last_errno() noexcept;

#ifdef _WIN32
// GetLastError() in its portable form (from_windows_error); EIO when it
// holds nothing.
std::error_code last_windows_error() noexcept;
#endif

}  // namespace qev::platform

template <>
struct std::is_error_code_enum<qev::platform::FileErrc> : std::true_type {};
