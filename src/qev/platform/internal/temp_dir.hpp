// The system temporary directory, looked up under the environment lock
// (platform/env_lock.hpp): the library reads TMPDIR and its kin, or on
// Windows TMP and TEMP, on every call.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qev::platform {

// Why temp_directory() failed: the system's error and the directory it tried,
// so that a message can name what to fix.
struct TempDirError {
  std::error_code code;
  std::string directory;  // as given (UTF-8); empty when the setting itself was empty
  std::string variable;   // the environment variable that named it; empty for the default
};

// std::filesystem::temp_directory_path() read under the environment lock,
// without the trailing separator Windows gives it ("C:\Temp\" is "C:\Temp").
[[nodiscard]] std::expected<std::filesystem::path, TempDirError> temp_directory();

}  // namespace qev::platform
