#include "support/platform/env_not_unicode.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "qev/platform/internal/env_lock.hpp"
#include "qev/platform/internal/file_error.hpp"

#ifdef _WIN32
#include <windows.h>

#include "qev/platform/internal/utf16.hpp"
#endif

namespace qev::platform {

std::expected<void, std::error_code> set_env_not_unicode(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::unique_lock lock(detail::env_mutex());
#ifdef _WIN32
  auto wname = detail::utf16_from_utf8(name);
  if (!wname) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Both copies of the environment, as set_env writes them: the C runtime's
  // first, then the process's.
  const std::wstring lone_surrogate(1, static_cast<wchar_t>(0xD800));
  const std::wstring assignment = *wname + L"=" + lone_surrogate;
  if (_wputenv(assignment.c_str()) != 0) return std::unexpected(last_errno());
  if (!SetEnvironmentVariableW(wname->c_str(), lone_surrogate.c_str()))
    return std::unexpected(last_windows_error());
#else
  // NOLINTNEXTLINE(concurrency-mt-unsafe): every access holds env_mutex().
  if (::setenv(std::string(name).c_str(), "\xFF\xFE", 1) != 0) return std::unexpected(last_errno());
#endif
  return {};
}

}  // namespace qev::platform
