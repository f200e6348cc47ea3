#include "qev/platform/internal/directory_entry.hpp"

#include "qev/platform/internal/fault_point.hpp"

namespace qev::platform {

namespace fs = std::filesystem;

std::expected<void, std::error_code> create_directories(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (const std::error_code fault = fault_point(FileCall::create_directory, dir))
    return std::unexpected(fault);
  fs::create_directories(dir, ec);
  // Someone else may have made it meanwhile, which is as good.
  std::error_code again;
  if (ec && !fs::is_directory(dir, again)) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> remove_entry(const fs::path& path) {
  if (const std::error_code fault = fault_point(FileCall::remove, path))
    return std::unexpected(fault);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace qev::platform
