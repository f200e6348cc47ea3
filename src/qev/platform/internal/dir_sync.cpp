#include "qev/platform/internal/dir_sync.hpp"

#include "qev/platform/internal/fault_point.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace qev::platform {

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
  const int error = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  return {};
#endif
}

std::expected<void, std::error_code> sync_parent_directory(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

#ifdef _WIN32

bool name_marked_durable(const std::filesystem::path& /*file*/) {
  return true;
}

void mark_name_durable(const std::filesystem::path& /*file*/) {}

#else

namespace {
constexpr const char* kNameSyncedAttribute = "user.qev.name-synced";
}  // namespace

bool name_marked_durable(const std::filesystem::path& file) {
  if (fault_point(FileCall::read, file)) return false;
  char value = 0;
  return ::lgetxattr(file.c_str(), kNameSyncedAttribute, &value, sizeof value) == 1 && value == '1';
}

void mark_name_durable(const std::filesystem::path& file) {
  if (fault_point(FileCall::write, file)) return;
  const char value = '1';
  // Best effort: without the mark, the next writer syncs the directory again.
  (void)::lsetxattr(file.c_str(), kNameSyncedAttribute, &value, sizeof value, 0);
}

#endif

}  // namespace qev::platform
