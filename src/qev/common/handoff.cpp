#include "qev/common/handoff.hpp"

#include <system_error>
#include <vector>

namespace qev::common::handoff {
namespace {

namespace fs = std::filesystem;

// The components that decide whether two paths are equal: root name, root
// directory, then the names in order. std::filesystem keeps "." components
// and the empty name a trailing separator leaves, and comparing with
// operator== would count both; they do not change which file a path names,
// so they are dropped here. A leading "." of a relative path stays: "./x" and
// "x" are told apart, as a plain component comparison does.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out{p.root_name(), p.root_directory()};
  const bool rooted = p.has_root_name() || p.has_root_directory();
  for (const fs::path& part : p.relative_path()) {
    if (part.empty()) continue;
    const bool leading = !rooted && out.size() == 2;
    if (part == "." && !leading) continue;
    out.push_back(part);
  }
  return out;
}

bool equal_as_paths(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

// The system calls take C strings and would read a path only up to a NUL, so
// such a path would be resolved as the file its first part names.
bool holds_nul(const fs::path& p) {
  return p.native().find(fs::path::value_type{}) != fs::path::string_type::npos;
}

}  // namespace

std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  const auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  const auto entry = plugins->find(std::string(PLUGIN_KEY));
  if (entry == plugins->end() || !entry->is_array() || entry->empty()) return std::nullopt;
  const nlohmann::ordered_json& record = entry->front();
  if (!record.is_object()) return std::nullopt;
  const auto install_path = record.find("installPath");
  if (install_path == record.end() || !install_path->is_string()) return std::nullopt;
  return install_path->get<std::string>();
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  if (equal_as_paths(a, b)) return true;
  if (holds_nul(a) || holds_nul(b)) return false;
  std::error_code ec;
  const fs::path canonical_a = fs::canonical(a, ec);
  if (ec) return false;
  const fs::path canonical_b = fs::canonical(b, ec);
  if (ec) return false;
  return equal_as_paths(canonical_a, canonical_b);
}

}  // namespace qev::common::handoff
