#include "common/file_text.hpp"

#include <cerrno>
#include <fstream>

#include "platform/utf8.hpp"

namespace common::file_text {
namespace {

namespace fs = std::filesystem;

// The stream library reports failure without a reason; errno holds the last
// one the C library saw, or nothing useful, in which case we name an I/O error.
std::error_code last_error() {
  const int code = errno;
  return code != 0 ? std::error_code(code, std::generic_category())
                   : std::make_error_code(std::errc::io_error);
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return std::unexpected(ec);
  if (fs::is_directory(status))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!fs::is_regular_file(status))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  errno = 0;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return std::unexpected(last_error());
  // read() turns a failing read into badbit instead of letting the stream
  // buffer's exception escape.
  std::string content;
  char buffer[8192];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::unexpected(last_error());
  return content;
}

std::expected<std::string, std::error_code> read_utf8_file(const fs::path& path) {
  auto content = read_file(path);
  if (content && !platform::is_valid_utf8(*content))
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return content;
}

std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view content) {
  errno = 0;
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out) return std::unexpected(last_error());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return std::unexpected(last_error());
  return {};
}

}  // namespace common::file_text
