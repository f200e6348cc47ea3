#include "qev/live/start.hpp"

#include <array>
#include <exception>
#include <system_error>

#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/regular_file.hpp"
#include "qev/platform/internal/staged_file.hpp"

namespace qev::live::start {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyChunk = std::size_t{64} * 1024;

// Copies what is left of `from` into `to`.
std::expected<void, std::error_code> copy_rest(platform::RegularFile& from,
                                               platform::StagedFile& to) {
  std::array<char, kCopyChunk> buffer;
  for (;;) {
    auto n = from.read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto written = to.write({buffer.data(), *n}); !written)
      return std::unexpected(written.error());
  }
}

void relocate(const fs::path& source, const fs::path& dest_dir, std::string_view file_name) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(source, ec);
  if (ec || size == 0) return;

  // One handle serves the copy and the truncation, so the file emptied is
  // the file copied; and it is opened without following a link at the
  // source's name, so a planted link cannot get some other file emptied.
  auto log = platform::RegularFile::open_to_update(source);
  if (!log) return;

  // A name that is not UTF-8 has no Windows name: nothing is relocated.
  const auto name = platform::path_from_utf8(file_name);
  if (!name) return;
  const fs::path dest = dest_dir / *name;
  (void)platform::create_directories(dest_dir);  // a failure shows up as a failed copy
  // Copying a file onto itself and then emptying it would lose the log.
  if (log->is_same_file(dest)) return;

  // The copy is written beside the destination and renamed over it only when
  // complete and on the disk: a copy cut short (a full disk, a file-size
  // limit) leaves the previous destination and the source as they were.
  auto staged = platform::StagedFile::create(platform::unique_sibling(dest));
  if (!staged) return;
  if (!copy_rest(*log, *staged) || !staged->commit(dest)) {
    staged->discard();
    return;
  }
  // Emptied in place: the source keeps existing, and a writer that still
  // holds it open goes on writing into an empty file.
  (void)log->truncate();
}

}  // namespace

void relocate_log_file(const fs::path& source, const fs::path& dest_dir,
                       std::string_view file_name) {
  try {
    relocate(source, dest_dir, file_name);
  } catch (const std::exception&) {
    // Relocation is best effort and reports nothing: memory running out
    // changes nothing.
  }
}

}  // namespace qev::live::start
