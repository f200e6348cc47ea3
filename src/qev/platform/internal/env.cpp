#include "qev/platform/internal/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "qev/platform/internal/env_lock.hpp"
#include "qev/platform/internal/utf8.hpp"

#ifdef _WIN32
#include <windows.h>

#include "qev/platform/internal/utf16.hpp"
#endif

namespace qev::platform {

namespace detail {

std::shared_mutex& env_mutex() {
  static auto* mutex = new std::shared_mutex;
  return *mutex;
}

}  // namespace detail

namespace {

using detail::env_mutex;

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

#ifdef _WIN32
// Raw lookup; the caller holds the lock. nullopt when absent.
// Windows looks names up without regard to case, so "Qev_Home" and
// "QEV_HOME" are one variable; nothing here depends on the spelling.
std::optional<std::wstring> raw_get(std::string_view name) {
  auto wname = detail::utf16_from_utf8(name);
  if (!wname) return std::nullopt;
  std::wstring value;
  // The size asked for includes the terminator; the size returned on success
  // does not. Another process-local writer cannot interfere (we hold the
  // lock), so one retry after growing is enough in practice; loop anyway.
  for (DWORD size = 256;;) {
    value.resize(size);
    SetLastError(ERROR_SUCCESS);
    DWORD got = GetEnvironmentVariableW(wname->c_str(), value.data(), size);
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (got < size) {
      value.resize(got);
      return value;
    }
    size = got;
  }
}

std::unexpected<std::error_code> last_env_error() {
  return std::unexpected(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

// The C runtime keeps its own copy of the environment, read by _wgetenv and
// by its time-zone code (TZ); SetEnvironmentVariableW does not reach it. Each
// change is made in both: the runtime's copy first (_wputenv also writes the
// process environment, but cannot store an empty value, which it takes as
// removal), then the process environment with the exact value.
std::expected<void, std::error_code> raw_set(const std::wstring& name, const std::wstring* value) {
  std::wstring assignment = name + L"=" + (value != nullptr ? *value : std::wstring());
  if (_wputenv(assignment.c_str()) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!SetEnvironmentVariableW(name.c_str(), value != nullptr ? value->c_str() : nullptr) &&
      (value != nullptr || GetLastError() != ERROR_ENVVAR_NOT_FOUND))
    return last_env_error();
  return {};
}
#endif

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  std::shared_lock lock(env_mutex());
#ifdef _WIN32
  auto raw = raw_get(name);
  if (!raw) return std::nullopt;
  return detail::utf8_from_utf16(*raw);
#else
  // NOLINTNEXTLINE(concurrency-mt-unsafe): every access holds env_mutex().
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string copy(value);
  if (!is_valid_utf8(copy)) return std::nullopt;
  return copy;
#endif
}

bool has_env(std::string_view name) {
  if (!valid_name(name)) return false;
  std::shared_lock lock(env_mutex());
#ifdef _WIN32
  return raw_get(name).has_value();
#else
  // NOLINTNEXTLINE(concurrency-mt-unsafe): every access holds env_mutex().
  return std::getenv(std::string(name).c_str()) != nullptr;
#endif
}

std::expected<void, std::error_code> set_env(std::string_view name, std::string_view value) {
  if (!valid_name(name) || value.find('\0') != std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::unique_lock lock(env_mutex());
#ifdef _WIN32
  auto wname = detail::utf16_from_utf8(name);
  auto wvalue = detail::utf16_from_utf8(value);
  if (!wname || !wvalue) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (auto r = raw_set(*wname, &*wvalue); !r) return r;
#else
  // NOLINTNEXTLINE(concurrency-mt-unsafe): every access holds env_mutex().
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
#endif
  return {};
}

std::expected<void, std::error_code> remove_env(std::string_view name) {
  if (!valid_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::unique_lock lock(env_mutex());
#ifdef _WIN32
  auto wname = detail::utf16_from_utf8(name);
  if (!wname) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (auto r = raw_set(*wname, nullptr); !r) return r;
#else
  // NOLINTNEXTLINE(concurrency-mt-unsafe): every access holds env_mutex().
  if (::unsetenv(std::string(name).c_str()) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
#endif
  return {};
}

}  // namespace qev::platform
