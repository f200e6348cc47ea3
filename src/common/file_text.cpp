#include "common/file_text.hpp"

#include "platform/read.hpp"
#include "platform/regular_file.hpp"
#include "platform/staged_file.hpp"
#include "platform/utf8.hpp"

namespace common::file_text {
namespace fs = std::filesystem;

std::expected<std::string, std::error_code> read_utf8_file(const fs::path& path,
                                                           std::size_t max_bytes) {
  auto content = platform::read_file(path, max_bytes);
  if (content && !platform::is_valid_utf8(*content))
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return content;
}

std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view content) {
  // Emptied or created first without following a link at the name, then
  // opened again (still without following one) to be written.
  if (auto emptied = platform::make_empty_file(path); !emptied) return emptied;
  auto file = platform::RegularFile::open_to_update(path);
  if (!file) return std::unexpected(file.error());
  return file->write(content);
}

}  // namespace common::file_text
