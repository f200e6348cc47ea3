#include "support/platform/special_files.hpp"

#include "qev/platform/internal/file_error.hpp"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>
#endif

namespace qev::platform {

std::string no_link_reason(const std::error_code& error) {
  if (error == std::errc::operation_not_supported)
    return "this system makes no such link (Wine 8 makes none: see docs/guarantees.md)";
  return error.message();
}

#ifdef _WIN32

namespace {

bool is_reparse_point(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

std::expected<void, std::error_code> make_symlink(const std::filesystem::path& target,
                                                  const std::filesystem::path& link,
                                                  bool directory) {
  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE: without developer mode an
  // unelevated process is refused (ERROR_PRIVILEGE_NOT_HELD) either way.
  DWORD flags = 0x2;
  if (directory) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
    return std::unexpected(last_windows_error());
  if (!is_reparse_point(link))
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  return {};
}

std::expected<void, std::error_code> make_junction(const std::filesystem::path& target,
                                                   const std::filesystem::path& junction) {
  if (!CreateDirectoryW(junction.c_str(), nullptr)) return std::unexpected(last_windows_error());
  // REPARSE_DATA_BUFFER's mount-point form: the NT name, then the name
  // shown, each followed by a NUL.
  const std::wstring shown = std::filesystem::absolute(target).wstring();
  const std::wstring nt =
      L"\\?"
      L"?\\" +
      shown;  // the NT name, split: no trigraph
  const std::size_t nt_bytes = nt.size() * sizeof(wchar_t);
  const std::size_t shown_bytes = shown.size() * sizeof(wchar_t);
  const std::size_t path_bytes = nt_bytes + sizeof(wchar_t) + shown_bytes + sizeof(wchar_t);
  std::vector<unsigned char> buffer(8 + 8 + path_bytes, 0);
  const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&buffer[at], &v, 4); };
  const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&buffer[at], &v, 2); };
  put32(0, IO_REPARSE_TAG_MOUNT_POINT);
  put16(4, static_cast<std::uint16_t>(8 + path_bytes));  // ReparseDataLength
  put16(8, 0);                                           // SubstituteNameOffset
  put16(10, static_cast<std::uint16_t>(nt_bytes));
  put16(12, static_cast<std::uint16_t>(nt_bytes + sizeof(wchar_t)));  // PrintNameOffset
  put16(14, static_cast<std::uint16_t>(shown_bytes));
  std::memcpy(&buffer[16], nt.data(), nt_bytes);
  std::memcpy(&buffer[16 + nt_bytes + sizeof(wchar_t)], shown.data(), shown_bytes);
  HANDLE h = CreateFileW(junction.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    RemoveDirectoryW(junction.c_str());
    return std::unexpected(from_windows_error(error));
  }
  DWORD returned = 0;
  const BOOL set =
      DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                      nullptr, 0, &returned, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!set || !is_reparse_point(junction)) {
    RemoveDirectoryW(junction.c_str());
    if (!set && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION)
      return std::unexpected(from_windows_error(error));
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  return {};
}

std::expected<void, std::error_code> make_fifo(const std::filesystem::path&) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

std::expected<void, std::error_code> limit_file_size(std::uint64_t) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

std::expected<void, std::error_code> limit_open_files(std::uint64_t) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

std::expected<SmallDisk, std::error_code> SmallDisk::mount(const std::filesystem::path&,
                                                           std::uint64_t, std::uint64_t) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

SmallDisk::~SmallDisk() = default;

std::expected<void, std::error_code> make_socket(const std::filesystem::path&) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

std::expected<void, std::error_code> copy_with_attributes(const std::filesystem::path&,
                                                          const std::filesystem::path&) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

#else

std::expected<void, std::error_code> make_symlink(const std::filesystem::path& target,
                                                  const std::filesystem::path& link, bool) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return std::unexpected(last_errno());
  return {};
}

std::expected<void, std::error_code> make_junction(const std::filesystem::path&,
                                                   const std::filesystem::path&) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

std::expected<void, std::error_code> make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return std::unexpected(last_errno());
  return {};
}

std::expected<void, std::error_code> make_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = path.native();
  if (name.size() >= sizeof address.sun_path)
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  name.copy(address.sun_path, name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(fd);
  if (bound != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  return {};
}

std::expected<void, std::error_code> limit_file_size(std::uint64_t bytes) {
  if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return std::unexpected(last_errno());
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::unexpected(last_errno());
  return {};
}

std::expected<void, std::error_code> limit_open_files(std::uint64_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  limit.rlim_cur = std::min(static_cast<rlim_t>(count), limit.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

#ifdef __linux__
std::expected<SmallDisk, std::error_code> SmallDisk::mount(const std::filesystem::path& at,
                                                           std::uint64_t bytes,
                                                           std::uint64_t inodes) {
  const std::string options =
      "size=" + std::to_string(bytes) + ",nr_inodes=" + std::to_string(inodes) + ",mode=0700";
  if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return SmallDisk(at);
}

SmallDisk::~SmallDisk() {
  if (!at_.empty()) (void)::umount2(at_.c_str(), MNT_DETACH);
}
#else
std::expected<SmallDisk, std::error_code> SmallDisk::mount(const std::filesystem::path&,
                                                           std::uint64_t, std::uint64_t) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

SmallDisk::~SmallDisk() = default;
#endif

std::expected<void, std::error_code> copy_with_attributes(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  const auto fail = [] { return std::unexpected(last_errno()); };
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(ec);
  for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& source = entry.path();
    const fs::path target = to / source.filename();
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec);
    std::vector<char> names(4096);
    const ssize_t listed = ::llistxattr(source.c_str(), names.data(), names.size());
    if (listed < 0) return fail();
    for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
      const std::string name(names.data() + at);
      at += name.size() + 1;
      std::vector<char> value(4096);
      const ssize_t n = ::lgetxattr(source.c_str(), name.c_str(), value.data(), value.size());
      if (n < 0) return fail();
      if (::lsetxattr(target.c_str(), name.c_str(), value.data(), static_cast<std::size_t>(n), 0) !=
          0)
        return fail();
    }
  }
  if (ec) return std::unexpected(ec);
  return {};
}

#endif

SmallDisk::SmallDisk(SmallDisk&& other) noexcept : at_(std::exchange(other.at_, {})) {}

}  // namespace qev::platform
