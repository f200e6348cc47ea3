#include "support/platform/special_files.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>
#include <vector>
#endif

namespace qev::platform {

#ifdef _WIN32

std::expected<void, std::error_code> make_fifo(const std::filesystem::path&) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

std::expected<void, std::error_code> limit_file_size(std::uint64_t) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

std::expected<void, std::error_code> copy_with_attributes(const std::filesystem::path&,
                                                          const std::filesystem::path&) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

#else

std::expected<void, std::error_code> make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

std::expected<void, std::error_code> limit_file_size(std::uint64_t bytes) {
  if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

std::expected<void, std::error_code> copy_with_attributes(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  const auto fail = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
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

}  // namespace qev::platform
