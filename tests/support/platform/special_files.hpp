// Making the unusual file-system entries and conditions that tests need in
// order to show how the library meets them: symbolic links and junctions,
// FIFOs, sockets, a file-size limit and copies that keep extended attributes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace qev::platform {

// Makes `link` a symbolic link to `target` (which need not exist; a
// directory link when `directory`). On Windows through CreateSymbolicLinkW,
// asking for an unprivileged link (developer mode), and only counted as made
// when the system then shows a reparse point at `link`: Wine 8 reports
// success and makes nothing, which is std::errc::operation_not_supported
// here, like a system that refuses.
[[nodiscard]] std::expected<void, std::error_code> make_symlink(const std::filesystem::path& target,
                                                                const std::filesystem::path& link,
                                                                bool directory = false);

// Why a test that needs a link skips: the system's reason, or for
// std::errc::operation_not_supported (which MinGW's library calls "Unknown
// error") that the system makes no such link.
std::string no_link_reason(const std::error_code& error);

// Makes `junction` a Windows junction (a mount-point reparse point) to the
// directory `target`, creating `junction` as an empty directory first.
// Windows only, and only where the file system takes the reparse point (Wine
// 8 refuses it): std::errc::operation_not_supported otherwise.
[[nodiscard]] std::expected<void, std::error_code> make_junction(
    const std::filesystem::path& target, const std::filesystem::path& junction);

// Creates a FIFO (named pipe) at `path`. POSIX only: on Windows, whose named
// pipes live outside the file system, it fails with
// std::errc::operation_not_supported.
[[nodiscard]] std::expected<void, std::error_code> make_fifo(const std::filesystem::path& path);

// Makes `path` a Unix-domain socket's name (bound, then closed: the entry
// stays, and nothing listens). POSIX only: fails with
// std::errc::operation_not_supported on Windows.
[[nodiscard]] std::expected<void, std::error_code> make_socket(const std::filesystem::path& path);

// Limits the size of any file this process writes to `bytes`, and makes a
// write past it fail with EFBIG instead of killing the process (SIGXFSZ is
// ignored). For a child process that shows what happens when a write is cut
// short. POSIX only: fails with std::errc::operation_not_supported on Windows.
[[nodiscard]] std::expected<void, std::error_code> limit_file_size(std::uint64_t bytes);

// Lets this process hold at most `count` open files (RLIMIT_NOFILE's soft
// limit, so a later call may raise it again up to the hard one), for a child
// process that shows what happens when it runs out. POSIX only: fails
// with std::errc::operation_not_supported on Windows, where no such limit
// can be set.
[[nodiscard]] std::expected<void, std::error_code> limit_open_files(std::uint64_t count);

// A small file system mounted at an existing empty directory for as long as
// the object lives: a tmpfs of `bytes` bytes holding at most `inodes` files
// and folders (its root among them). Linux only, and only where this process
// may mount (as root, or in a namespace of its own); otherwise mount() gives
// the system's refusal, or std::errc::operation_not_supported.
class SmallDisk {
 public:
  [[nodiscard]] static std::expected<SmallDisk, std::error_code> mount(
      const std::filesystem::path& at, std::uint64_t bytes, std::uint64_t inodes);
  SmallDisk(SmallDisk&& other) noexcept;
  SmallDisk& operator=(SmallDisk&&) = delete;
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk();

 private:
  explicit SmallDisk(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;  // empty once moved from
};

// Copies the regular files directly in `from` into the directory `to` (made
// when absent) with their extended attributes, as cp -a, rsync -X or a
// restore from a backup would. POSIX only: fails with
// std::errc::operation_not_supported on Windows.
[[nodiscard]] std::expected<void, std::error_code> copy_with_attributes(
    const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qev::platform
