#include "zib/plugin_session_start.hpp"

namespace zib::plugin_session_start {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kZibExport = "export ZIB=\"";

// Whether `object` has member `key` holding the string `expected`.
bool has_string(const Json& object, const char* key, std::string_view expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool matches(const Json& current, std::string_view zib_path, std::string_view live_command) {
  const auto env = current.find("env");
  return env != current.end() && env->is_object() && has_string(*env, "ZIB", zib_path) &&
         has_string(*env, "LIVE", live_command);
}

}  // namespace

std::optional<Json> compute_settings_update(const Json& current, std::string_view zib_path,
                                            std::string_view live_command) {
  if (!current.is_object()) return std::nullopt;
  if (matches(current, zib_path, live_command)) return std::nullopt;

  Json env = Json::object();
  env["ZIB"] = std::string(zib_path);
  env["LIVE"] = std::string(live_command);
  Json updated = current;
  // operator[] on an ordered object replaces an existing member where it
  // stands and appends a new one last, which is exactly the order we keep.
  updated["env"] = std::move(env);
  return updated;
}

std::optional<std::string> parse_zib(std::string_view script) {
  std::optional<std::string> result;
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t end = script.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = script.substr(start);
      start = script.size();
    } else {
      line = script.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
    }
    if (!line.starts_with(kZibExport)) continue;
    const std::string_view rest = line.substr(kZibExport.size());
    const std::size_t quote = rest.find('"');
    if (quote == std::string_view::npos) continue;
    result = std::string(rest.substr(0, quote));
  }
  return result;
}

}  // namespace zib::plugin_session_start
