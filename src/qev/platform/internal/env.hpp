// Process environment variables, safe to use while cases run in parallel.
//
// POSIX getenv/setenv race each other, so every environment access of the
// program goes through the platform layer, which serialises them with one
// process-wide reader/writer lock (platform/internal/env_lock.hpp). Library
// facilities that read the environment on our behalf are wrapped under the
// same lock: the local time zone (TZ, platform/internal/local_time.hpp) and,
// for the self-check and the tests, the system temporary directory (TMPDIR,
// src/selfcheck/platform/temp_dir.hpp). No other file may call
// getenv, setenv, unsetenv, putenv, temp_directory_path or localtime*; a test
// enforces this.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qev::platform {

// Names are compared as the operating system does: exactly on POSIX, without
// regard to case on Windows ("Qev_Home" and "QEV_HOME" are one variable
// there). Values are UTF-8 on this side; on Windows they are converted to and
// from UTF-16 at the boundary, and every change also reaches the C runtime's
// own copy of the environment (read by its TZ handling).

// The value of `name`, or nullopt when it is absent or its value is not valid
// Unicode (UTF-8 here, UTF-16 on Windows).
std::optional<std::string> get_env(std::string_view name);

// Whether `name` is present at all, whatever its value.
bool has_env(std::string_view name);

// Sets `name` to `value`. Fails for a name that is empty or holds '=' or NUL,
// for a value that holds NUL, on Windows for a name or value that is not
// well-formed UTF-8, and when the operating system refuses.
[[nodiscard]] std::expected<void, std::error_code> set_env(std::string_view name,
                                                           std::string_view value);

// Removes `name`; removing an absent variable succeeds.
[[nodiscard]] std::expected<void, std::error_code> remove_env(std::string_view name);

}  // namespace qev::platform
