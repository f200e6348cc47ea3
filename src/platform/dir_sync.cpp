/*
 * Opens the directory read-only, fsyncs it and returns the first error; on Windows only an
 * injected fault can make it fail.
 */
#include "platform/dir_sync.hpp"

#include "platform/fault_point.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace platform {

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  if (const std::error_code fault = fault_point(FileCall::sync_directory, dir))
    return std::unexpected(fault);
#ifdef _WIN32
  (void)dir;
  return {};
#else
  int fd = -1;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const int rc = ::fsync(fd);
  // Saved before close(), which may overwrite errno and hide why fsync failed.
  const int error = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  return {};
#endif
}

}  // namespace platform
