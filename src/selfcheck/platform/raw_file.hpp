// A file written through the operating system's own calls, without a C or
// C++ library buffer in between, so that writes may come from a signal
// handler.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>

namespace qev::selfcheck::platform {

class RawFile {
 public:
  RawFile() = default;
  ~RawFile();  // closes, ignoring errors

  RawFile(RawFile&& other) noexcept;
  RawFile& operator=(RawFile&& other) noexcept;
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  // Opens `path` for writing, creating it or emptying what it held. Works for
  // devices and pipes as well as regular files.
  [[nodiscard]] static std::expected<RawFile, std::error_code> create(
      const std::filesystem::path& path);

  // The same without allocation, for a crash handler: a file that is not
  // open when the system refuses. Async-signal-safe on POSIX.
  static RawFile create_in_handler(const std::filesystem::path& path) noexcept;

  // Opens what `path` names for writing, following links, without creating
  // or truncating anything: nothing is written by opening. For a device, a
  // pipe or a socket (or a link to one) that is to take a report. A FIFO
  // waits for its reader, as an open for writing does.
  [[nodiscard]] static std::expected<RawFile, std::error_code> open_existing(
      const std::filesystem::path& path);

  // Creates `path` as a new file for writing, private to its owner
  // (private_modes.hpp), for a crash handler: whatever stands at the name
  // (a leftover, a planted link) is removed as an entry first, and the file
  // is then created exclusively, so nothing written reaches another file.
  // Not open when the system refuses. Allocates nothing; async-signal-safe
  // on POSIX.
  static RawFile create_new_in_handler(const std::filesystem::path& path) noexcept;

  // Renames `from` over `to`, replacing the entry there (a link at `to` is
  // replaced, not followed). For a crash handler: allocates nothing;
  // async-signal-safe on POSIX.
  static bool rename_in_handler(const std::filesystem::path& from,
                                const std::filesystem::path& to) noexcept;

  // A descriptor of its own for this process's standard output, in binary
  // mode ("\n" written as it is on Windows too). Not open when the system
  // refuses.
  static RawFile standard_output() noexcept;

  // When this open file is the very file this process's standard output or
  // standard error writes to (a regular file the output was sent to, reached
  // here through a link such as /dev/stdout), a descriptor of its own for
  // that stream, which writes where the stream's next write would go rather
  // than over what it wrote already. Not open otherwise.
  RawFile same_standard_stream() const noexcept;

  bool is_open() const { return handle_ >= 0; }

  // Whether the open file is a regular file (not a device, pipe or socket).
  bool is_regular_file() const noexcept;

  // Writes all of `data` at the current position, retrying short writes.
  // Async-signal-safe: allocates nothing. The system's error when it refuses
  // (a full disk, a closed pipe), std::errc::bad_file_descriptor when the
  // file is not open, and std::errc::io_error for a write that makes no
  // progress. What was written before a failure stays written.
  [[nodiscard]] std::expected<void, std::error_code> write_all(const char* data,
                                                               std::size_t size) noexcept;

  // Closes the file; the error of the close itself (some file systems report
  // failed writes only then). Closing a file that is not open succeeds.
  [[nodiscard]] std::expected<void, std::error_code> close();

 private:
  explicit RawFile(int handle) : handle_(handle) {}

  int handle_ = -1;  // a C runtime file descriptor on every platform
};

}  // namespace qev::selfcheck::platform
