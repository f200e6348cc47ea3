#include "platform/env.hpp"

#include "platform/utf8.hpp"

#include <cerrno>
#include <cstdint>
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
// Converts UTF-8 to UTF-16; nullopt for text that is not well-formed UTF-8,
// which has no UTF-16 form (converting it would set some other value).
std::optional<std::wstring> widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n);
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
// Windows looks names up without regard to case, so "Qev_Home" and
// "QEV_HOME" are one variable; nothing here depends on the spelling.
std::optional<std::wstring> raw_get(std::string_view name) {
  auto wname = widen(name);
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

std::unexpected<std::error_code> last_error() {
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
    return last_error();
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
  auto wname = widen(name);
  auto wvalue = widen(value);
  if (!wname || !wvalue) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (auto r = raw_set(*wname, &*wvalue); !r) return r;
#else
  // NOLINTNEXTLINE(concurrency-mt-unsafe): every access holds env_mutex().
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
#endif
  return {};
}

std::expected<void, std::error_code> set_env_not_unicode(std::string_view name) {
  if (!valid_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::unique_lock lock(env_mutex());
#ifdef _WIN32
  auto wname = widen(name);
  if (!wname) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::wstring lone_surrogate(1, static_cast<wchar_t>(0xD800));
  if (auto r = raw_set(*wname, &lone_surrogate); !r) return r;
#else
  // NOLINTNEXTLINE(concurrency-mt-unsafe): every access holds env_mutex().
  if (::setenv(std::string(name).c_str(), "\xFF\xFE", 1) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
#endif
  return {};
}

std::expected<void, std::error_code> remove_env(std::string_view name) {
  if (!valid_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::unique_lock lock(env_mutex());
#ifdef _WIN32
  auto wname = widen(name);
  if (!wname) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (auto r = raw_set(*wname, nullptr); !r) return r;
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
  if (!ec) {
    // GetTempPathW ends its answer with a separator; without it, the path
    // compares equal to the parent_path() of the entries made in it.
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
  }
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
    // NOLINTNEXTLINE(concurrency-mt-unsafe): every access holds env_mutex().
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
  // Exclusive: the time-zone rules are reloaded from TZ first, which writes
  // the C library's globals. Without the reload a TZ changed after the first
  // conversion would go unseen (glibc's localtime_r and the Windows runtime
  // both read TZ only once).
  std::unique_lock lock(env_mutex());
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

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (Howard
// Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<LocalTime> local_time_with_offset(std::time_t t) {
  auto fields = local_time(t);
  if (!fields) return std::nullopt;
  // The offset is what the local wall-clock reading is ahead of UTC; std::tm
  // has no portable member for it (tm_gmtoff is POSIX only).
  const std::int64_t local_seconds = days_from_civil(std::int64_t{fields->tm_year} + 1900,
                                                     static_cast<unsigned>(fields->tm_mon + 1),
                                                     static_cast<unsigned>(fields->tm_mday)) *
                                         86400 +
                                     std::int64_t{fields->tm_hour} * 3600 +
                                     std::int64_t{fields->tm_min} * 60 + fields->tm_sec;
  return LocalTime{*fields, std::chrono::seconds(local_seconds - static_cast<std::int64_t>(t))};
}

}  // namespace platform
