#include "live/start.hpp"

#include <fstream>
#include <system_error>

#include "platform/file_copy.hpp"
#include "platform/path.hpp"

namespace live::start {
namespace {

namespace fs = std::filesystem;

}  // namespace

void relocate_log_file(const fs::path& source, const fs::path& dest_dir,
                       std::string_view file_name) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(source, ec);
  if (ec || size == 0) return;

  fs::create_directories(dest_dir, ec);  // a failure shows up as a failed copy
  if (!platform::copy_file_replacing(source, dest_dir / platform::path_from_utf8(file_name), ec))
    return;

  // Opening for writing with truncation empties the file and keeps it (and
  // its identity) in place.
  std::ofstream truncate(source, std::ios::out | std::ios::trunc | std::ios::binary);
}

}  // namespace live::start
