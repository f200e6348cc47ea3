// A file written under a temporary name and then renamed over its final
// name, so that a reader of the final name sees the old complete file or the
// new complete one, never a fragment, even across a power cut.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "qev/platform/clock.hpp"
#include "qev/platform/internal/regular_file.hpp"

namespace qev::platform {

class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();  // closes; the temporary file stays unless discard()ed

  StagedFile(StagedFile&& other) noexcept = default;
  StagedFile& operator=(StagedFile&& other) noexcept = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates `temp` as a new, empty regular file. Whatever already stands at
  // that name (a leftover of an earlier failed write, a planted symbolic
  // link) is removed as a directory entry first, never opened or followed,
  // and the file is then created exclusively, so nothing written here can
  // reach another file. A directory at `temp` is an error. The new file is
  // private to its owner (private_modes.hpp), and so is the file it
  // replaces `target` with.
  [[nodiscard]] static std::expected<StagedFile, std::error_code> create(
      const std::filesystem::path& temp);

  // Appends `data`, retrying short writes.
  [[nodiscard]] std::expected<void, std::error_code> write(std::string_view data);

  // Makes the content durable (flushed to the disk), closes the file,
  // renames it over `target` (replacing the directory entry there: a
  // symbolic link at `target` is replaced, not followed) and makes the
  // rename durable by syncing the directory (on Windows the rename is also
  // made write-through, and the directory flushed where the file system
  // offers it; see dir_sync.hpp). On a failure before the rename the temporary file is still
  // there; a failure of the final directory sync leaves the new file in
  // place under `target`, possibly not yet durable.
  [[nodiscard]] std::expected<void, std::error_code> commit(const std::filesystem::path& target);

  // Removes the temporary file if it has not been renamed. Ignores errors.
  void discard() noexcept;

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  RegularFile file_;
  std::filesystem::path temp_;
  bool renamed_ = false;
};

// Replaces `target` with `data` through the staging name `temp`, which every
// writer of `target` shares. Writers take turns on an exclusive lock
// (platform::FileLock) on the sidecar file `target` + ".lock", created on
// first use and never removed, held from staging to the rename: so one writer
// never removes, truncates or publishes another's staged file, and a file
// found at `temp` by the holder is a leftover of a writer that died (the lock
// dies with its holder), which StagedFile::create() clears away. The lock is
// on a file of its own rather than on the staged one so that no waiter holds
// the staged file, or after the rename the target, open: Windows refuses to
// rename over an open file. Waits until `deadline`, then fails with
// std::errc::timed_out. The content is flushed and the rename made durable
// (see StagedFile::commit); on success nothing is left under `temp`, and on
// a failure before the rename `target` is untouched.
[[nodiscard]] std::expected<void, std::error_code> replace_through_locked_stage(
    const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view data,
    MonotonicClock::time_point deadline);

// The lock file replace_through_locked_stage() takes turns on for `target`:
// `target` + ".lock". Readers that must not see `target` change under them
// take the same lock (platform::FileLock).
std::filesystem::path lock_path_for(const std::filesystem::path& target);

// A name beside `path` in its directory that no other caller of this
// function, in this process or another, gets at the same time: the file
// name with ".<process id>-<counter>.tmp" appended.
std::filesystem::path unique_sibling(const std::filesystem::path& path);

// Makes `path` an empty regular file without ever writing through something
// else found there:
//   - a regular file is cut to zero length in place (it keeps its identity
//     and creation time); on Windows a file that a filter serves under its
//     own name (a cloud placeholder, a deduplicated file) is one;
//   - nothing there: an empty file is created, private to its owner
//     (private_modes.hpp);
//   - a symbolic link (on Windows also a junction or other reparse point
//     that redirects the name), FIFO, socket or device node is replaced by a new
//     empty file (through a temporary sibling and a rename), never opened
//     for writing, so nothing blocks and the link's target stays untouched;
//   - a directory is left alone and reported (std::errc::is_a_directory).
// A missing parent directory fails with std::errc::no_such_file_or_directory.
// On success the result is on the disk and survives a power cut: a cut file
// is flushed, and the directory of a file this call created is flushed too
// (see dir_sync.hpp); on Windows a new file is also flushed itself. A
// failure of one of those flushes is reported although the empty file is
// then in place, perhaps not yet durable.
[[nodiscard]] std::expected<void, std::error_code> make_empty_file(
    const std::filesystem::path& path);

}  // namespace qev::platform
