#include "support/platform/special_files.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#endif

namespace qev::platform {

#ifdef _WIN32

std::expected<void, std::error_code> make_fifo(const std::filesystem::path&) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

std::expected<void, std::error_code> limit_file_size(std::uint64_t) {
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

#endif

}  // namespace qev::platform
