#include "common/file_text.hpp"

#include <cerrno>
#include <fstream>

#include "platform/read.hpp"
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

std::expected<std::string, std::error_code> read_utf8_file(const fs::path& path,
                                                           std::size_t max_bytes) {
  auto content = platform::read_file(path, max_bytes);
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
