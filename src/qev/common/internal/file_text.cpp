#include "qev/common/internal/file_text.hpp"

#include "qev/platform/internal/read.hpp"
#include "qev/platform/internal/regular_file.hpp"
#include "qev/platform/internal/staged_file.hpp"
#include "qev/platform/internal/utf8.hpp"

namespace qev::common::file_text {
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

}  // namespace qev::common::file_text
