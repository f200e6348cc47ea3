// Process environment access that is safe while cases run in parallel.
//
// POSIX getenv/setenv race each other, so every environment access of the
// program goes through this layer, which serialises them with one process-wide
// reader/writer lock. Library facilities that read the environment on our
// behalf are wrapped here too: the system temporary directory (TMPDIR) and the
// local time zone (TZ). No other file may call getenv, setenv, unsetenv,
// putenv, temp_directory_path or localtime*; a test enforces this.
#pragma once

#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// The value of `name`, or nullopt when it is absent or its value is not valid
// Unicode (UTF-8 here, UTF-16 on Windows).
std::optional<std::string> get_env(std::string_view name);

// Whether `name` is present at all, whatever its value.
bool has_env(std::string_view name);

// Sets `name` to `value`. Fails for a name that is empty or holds '=' or NUL,
// for a value that holds NUL, and when the operating system refuses.
[[nodiscard]] std::expected<void, std::error_code> set_env(std::string_view name,
                                                           std::string_view value);

// Removes `name`; removing an absent variable succeeds.
[[nodiscard]] std::expected<void, std::error_code> remove_env(std::string_view name);

// Why temp_directory() failed: the system's error and the directory it tried,
// so that a message can name what to fix.
struct TempDirError {
  std::error_code code;
  std::string directory;  // as given (UTF-8); empty when the setting itself was empty
  std::string variable;   // the environment variable that named it; empty for the default
};

// std::filesystem::temp_directory_path() read under the environment lock.
[[nodiscard]] std::expected<std::filesystem::path, TempDirError> temp_directory();

// The broken-down local time of `t`, read under the environment lock (the C
// library consults TZ, and is made to read it afresh on every call). Fails when
// the time cannot be represented.
[[nodiscard]] std::optional<std::tm> local_time(std::time_t t);

}  // namespace platform
