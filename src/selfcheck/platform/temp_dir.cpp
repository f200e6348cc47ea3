#include "selfcheck/platform/temp_dir.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "qev/platform/internal/env_lock.hpp"
#include "qev/platform/internal/quoted.hpp"

#ifdef _WIN32
#include <windows.h>

#include "qev/platform/internal/utf16.hpp"
#endif

namespace qev::selfcheck::platform {

std::expected<std::filesystem::path, TempDirError> temp_directory() {
  std::shared_lock lock(qev::platform::detail::env_mutex());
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
    error.directory = qev::platform::detail::utf8_from_utf16(std::wstring_view(buffer, length))
                          .value_or(std::string());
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

std::string diagnostic(const TempDirError& error) {
  std::string text =
      "the system temporary directory " + qev::platform::quoted_text(error.directory);
  if (!error.variable.empty()) text += " (from " + error.variable + ")";
  return text + ": " + error.code.message();
}

std::ostream& operator<<(std::ostream& out, const TempDirError& error) {
  return out << diagnostic(error);
}

}  // namespace qev::selfcheck::platform
