#include "platform/env.hpp"

#include "platform/utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform {
namespace {

// Readers share, writers exclude. Never destroyed: cases may still touch the
// environment from detached threads while the process exits.
std::shared_mutex& env_mutex() {
  static auto* mutex = new std::shared_mutex;
  return *mutex;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

#ifdef _WIN32
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Converts UTF-16 to UTF-8; nullopt for unpaired surrogates.
std::optional<std::string> narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n, nullptr, nullptr);
  return out;
}

// Raw lookup; the caller holds the lock. nullopt when absent.
std::optional<std::wstring> raw_get(std::string_view name) {
  std::wstring wname = widen(name);
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(size, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(got);
  return value;
}
#endif

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  std::shared_lock lock(env_mutex());
#ifdef _WIN32
  auto raw = raw_get(name);
  if (!raw) return std::nullopt;
  return narrow(*raw);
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
  if (!SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str()))
    return std::unexpected(
        std::error_code(static_cast<int>(GetLastError()), std::system_category()));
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
  if (!SetEnvironmentVariableW(widen(name).c_str(), nullptr) &&
      GetLastError() != ERROR_ENVVAR_NOT_FOUND)
    return std::unexpected(
        std::error_code(static_cast<int>(GetLastError()), std::system_category()));
#else
  // NOLINTNEXTLINE(concurrency-mt-unsafe): every access holds env_mutex().
  if (::unsetenv(std::string(name).c_str()) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
#endif
  return {};
}

std::expected<std::filesystem::path, TempDirError> temp_directory() {
  std::shared_lock lock(env_mutex());
  std::error_code ec;
  auto path = std::filesystem::temp_directory_path(ec);
  if (!ec) return path;
  // The library does not say which directory failed; look it up the way the
  // library does, under the same lock, so the answer is the one it used.
  TempDirError error{ec, {}, {}};
#ifdef _WIN32
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length > 0 && length <= MAX_PATH) {
    error.directory = narrow(std::wstring_view(buffer, length)).value_or(std::string());
  }
#else
  error.directory = "/tmp";
  for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = std::getenv(variable)) {
      error.directory = value;
      error.variable = variable;
      break;
    }
  }
#endif
  return std::unexpected(std::move(error));
}

std::optional<std::tm> local_time(std::time_t t) {
  std::shared_lock lock(env_mutex());
  std::tm out{};
  // localtime_r need not look at TZ again once it has read it; tzset makes
  // a TZ changed since then take effect.
#ifdef _WIN32
  _tzset();
  if (localtime_s(&out, &t) != 0) return std::nullopt;
#else
  tzset();
  if (localtime_r(&t, &out) == nullptr) return std::nullopt;
#endif
  return out;
}

}  // namespace platform
