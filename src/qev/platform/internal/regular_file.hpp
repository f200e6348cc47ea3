// A regular file opened by name, and known to be one before a byte of it is
// read or written.
//
// Hostile or unlucky names are the point of this class: whatever stands at a
// name (a FIFO, a socket, a device, a directory) is checked before use, and
// opening never waits for a peer (a FIFO without a writer, say), so no
// caller can hang on a file that is not what it expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace qev::platform {

class RegularFile {
 public:
  RegularFile() = default;
  ~RegularFile();  // closes, ignoring errors

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // Opens the file at `path` for reading, following symbolic links. A
  // directory fails with std::errc::is_a_directory, any other entry that is
  // not a regular file with FileErrc::not_regular_file; other failures carry
  // the system's error (no such file, access denied).
  [[nodiscard]] static std::expected<RegularFile, std::error_code> open_to_read(
      const std::filesystem::path& path);

  // Opens the file at `path` for reading and writing, without creating or
  // truncating it. A symbolic link (on Windows, a junction or any reparse
  // point that redirects the name) at the last component is not followed:
  // it fails with
  // std::errc::too_many_symbolic_link_levels, so a write can never reach the
  // file a planted link points to. Other entries are refused as by
  // open_to_read(). On Windows a file that a filter serves under its own
  // name (a cloud placeholder, a deduplicated file) is a regular file,
  // opened as the file it presents.
  [[nodiscard]] static std::expected<RegularFile, std::error_code> open_to_update(
      const std::filesystem::path& path);

  // Creates a new, empty regular file at `path` for writing. Fails with
  // std::errc::file_exists when any entry is there, a dangling symbolic link
  // included, so the file written is always one this call made. The file
  // is private to its owner (0600 on POSIX; see private_modes.hpp). Other
  // processes may open it for reading and writing while it is held (on
  // Windows too, where the handle shares every access), so a peer opening
  // the new name at the same instant is never turned away or downgraded.
  [[nodiscard]] static std::expected<RegularFile, std::error_code> create_new(
      const std::filesystem::path& path);

  bool is_open() const noexcept;

  // The file's current length in bytes.
  [[nodiscard]] std::expected<std::uint64_t, std::error_code> size() const;

  // Reads up to `capacity` bytes at the current position; 0 at the end.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read(char* buffer,
                                                                 std::size_t capacity);

  // Writes all of `data` at the current position, retrying short writes.
  [[nodiscard]] std::expected<void, std::error_code> write(std::string_view data);

  // Cuts the file to zero length in place: it keeps its identity, and on
  // Windows its creation time.
  [[nodiscard]] std::expected<void, std::error_code> truncate();

  // Flushes what was written to the disk.
  [[nodiscard]] std::expected<void, std::error_code> sync();

  // Closes the file, with the error of the close itself (some file systems
  // report a failed write only then). Closing a closed file succeeds.
  [[nodiscard]] std::expected<void, std::error_code> close();

  // Whether `path` (links followed) names this very file. False when that
  // cannot be told, for instance because nothing is there.
  bool is_same_file(const std::filesystem::path& path) const;

 private:
  // A POSIX descriptor, or a Windows HANDLE's value; -1 (which is also
  // INVALID_HANDLE_VALUE) when closed.
  using Handle = std::intptr_t;
  static constexpr Handle kClosed = -1;

  RegularFile(Handle handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}

  Handle handle_ = kClosed;
  std::filesystem::path path_;  // as opened, for the fault seam
};

}  // namespace qev::platform
