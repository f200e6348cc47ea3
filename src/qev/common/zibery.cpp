#include "qev/common/zibery.hpp"

#include <system_error>

#include "qev/common/fatal.hpp"
#include "qev/common/id_validate.hpp"
#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/staged_file.hpp"

namespace qev::common::zibery {
namespace {

namespace fs = std::filesystem;

// Creates `dir` with all missing parents unless something already exists
// there. Another thread or process creating it at the same moment is fine.
void ensure_exists(const fs::path& dir, std::string_view failure_message) {
  std::error_code ec;
  if (fs::exists(fs::status(dir, ec))) return;
  if (auto created = platform::create_directories(dir); !created)
    throw FatalError(failure_message, created.error());
}

// The path `text` (UTF-8) names. Text that names no path (a NUL in it, or
// not UTF-8) raises FatalError(`message`) with the platform layer's reason,
// like every other failure of the resolvers.
fs::path as_path(std::string_view text, std::string_view message) {
  auto path = platform::path_from_utf8(text);
  if (!path) throw FatalError(message, path.error());
  return std::move(*path);
}

std::optional<std::string> non_empty_env(std::string_view name) {
  auto value = platform::get_env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

fs::path platform_default() {
  if (auto local = non_empty_env("LOCALAPPDATA")) {
    return as_path(*local, "LOCALAPPDATA is not a path") / "qev";
  }
  // An empty USERPROFILE is accepted and gives a relative path.
  if (auto profile = platform::get_env("USERPROFILE"))
    return as_path(*profile, "USERPROFILE is not a path") / "AppData" / "Local" / "qev";
  throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows");
}

fs::path qev_home() {
  if (auto override_home = non_empty_env("QEV_HOME")) {
    fs::path home = as_path(*override_home, "QEV_HOME is not a path");
    ensure_exists(home, "Failed to create QEV_HOME directory");
    return home;
  }
  fs::path home = platform_default();
  ensure_exists(home, "Failed to create qev home directory");
  return home;
}

fs::path bin_dir() {
  fs::path dir = qev_home() / "bin";
  ensure_exists(dir, "Failed to create bin dir");
  return dir;
}

fs::path agent_dir(std::string_view agent_id) {
  // An identifier that names no path is refused before a directory is made.
  const fs::path agent = as_path(agent_id, "Agent identifier is not a path");
  fs::path base = qev_home() / "zibery";
  ensure_exists(base, "Failed to create zibery directory");
  return base / agent;
}

void mark_has_messages(std::string_view agent_id) {
  if (!id_validate::validate_id(agent_id)) return;
  write_marker(has_messages_marker(agent_id));
}

fs::path has_messages_marker(std::string_view agent_id) {
  return agent_dir(agent_id) / ".has-messages";
}

void write_marker(const fs::path& marker) {
  // Fails quietly when the agent's directory does not exist, which is what
  // we want. Never writes through a link or blocks on a FIFO planted there.
  (void)platform::make_empty_file(marker);
}

}  // namespace qev::common::zibery
