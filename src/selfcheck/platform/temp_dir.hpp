// The system temporary directory, looked up under the environment lock
// (qev/platform/internal/env_lock.hpp): the standard library reads TMPDIR and
// its kin, or on Windows TMP and TEMP, on every call. For the self-check, the
// tests and the benchmarks; the library itself has no use for it.
#pragma once

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

namespace qev::selfcheck::platform {

// Why temp_directory() failed: the system's error and the directory it tried,
// so that a message can name what to fix.
struct TempDirError {
  std::error_code code;
  std::string directory;  // as given (UTF-8); empty when the setting itself was empty
  std::string variable;   // the environment variable that named it; empty for the default
};

// "the system temporary directory \"<directory>\" (from <variable>): <the
// system's reason>", the directory quoted with \" and \\ escaped and other
// control bytes as \xNN, "(from ...)" only when a variable named it. The
// stream form is the same text, so that a failed check shows it.
std::string diagnostic(const TempDirError& error);
std::ostream& operator<<(std::ostream& out, const TempDirError& error);

// std::filesystem::temp_directory_path() read under the environment lock,
// without the trailing separator Windows gives it ("C:\Temp\" is "C:\Temp").
[[nodiscard]] std::expected<std::filesystem::path, TempDirError> temp_directory();

}  // namespace qev::selfcheck::platform
