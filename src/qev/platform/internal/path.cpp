#include "qev/platform/internal/path.hpp"

#include <system_error>

#include "qev/platform/internal/fault_point.hpp"
#include "qev/platform/internal/file_error.hpp"

#ifdef _WIN32
#include <windows.h>

#include "qev/platform/internal/utf16.hpp"
#endif

namespace qev::platform {

namespace fs = std::filesystem;

#ifdef _WIN32

std::expected<fs::path, std::error_code> path_from_utf8(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(make_error_code(FileErrc::nul_in_path));
  auto wide = detail::utf16_from_utf8(text);
  if (!wide) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return fs::path(std::move(*wide));
}

std::expected<std::string, std::error_code> path_to_utf8(const fs::path& path) {
  auto text = detail::utf8_from_utf16(path.native());
  if (!text) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return std::move(*text);
}

std::string path_to_display(const fs::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), n, nullptr, nullptr);
  return text;
}

fs::path long_path_form(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  std::wstring name = absolute.make_preferred().native();
  if (name.size() < MAX_PATH || name.starts_with(LR"(\\?\)")) return absolute;
  // The verbatim form is taken as it stands: no "." or ".." resolution and
  // no "/" separators, which make_preferred() and absolute() took care of.
  if (name.starts_with(LR"(\\)")) return fs::path(LR"(\\?\UNC\)" + name.substr(2));
  return fs::path(LR"(\\?\)" + name);
}

const char* sqlite_vfs_for_long_paths() {
#ifdef QEV_FAULT_INJECTION
  return fault::sqlite_layer_name();
#else
  return "win32-longpath";
#endif
}

#else

std::expected<fs::path, std::error_code> path_from_utf8(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(make_error_code(FileErrc::nul_in_path));
  return fs::path(std::string(text));
}

std::expected<std::string, std::error_code> path_to_utf8(const fs::path& path) {
  return path.native();
}

std::string path_to_display(const fs::path& path) {
  return path.native();
}

fs::path long_path_form(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

const char* sqlite_vfs_for_long_paths() {
#ifdef QEV_FAULT_INJECTION
  return fault::sqlite_layer_name();
#else
  return nullptr;
#endif
}

#endif

}  // namespace qev::platform
