#include "qev/zib/plugin_session_start.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace qev::zib::plugin_session_start {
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

// Copying without recursion.
//
// The library's copy constructor recurses once per level of nesting, so a
// document nested a few thousand levels deep (nothing stops a settings file
// from being one) would overflow a thread's stack. The copy below keeps its
// own stack of containers still to fill. A container gets all of its direct
// members before any of them is descended into: a pointer to a member of an
// ordered object or an array stays valid only while its container does not
// grow, and growing one would also copy its members the recursive way (an
// ordered object's members are not nothrow-movable, so the vector copies them
// when it reallocates). Capacity is therefore reserved up front, and members
// are appended straight to the underlying vector: ordered_map's own emplace
// searches for the key first, which would make copying an object quadratic.

using Unfilled = std::vector<std::pair<const Json*, Json*>>;

// What `source` contributes to its parent at once: the value itself when it
// holds no other value (copying a scalar or an empty container does not
// recurse), otherwise an empty container of its kind, queued to be filled.
Json shell_of(const Json& source) {
  if (source.is_object() && !source.empty()) return Json::object();
  if (source.is_array() && !source.empty()) return Json::array();
  return source;
}

bool needs_filling(const Json& source) {
  return (source.is_object() || source.is_array()) && !source.empty();
}

// Gives `target`, a shell of `source`, a shell of each of source's members
// and queues the ones still to fill. `target` is complete before anything
// points into it.
void fill_one_level(const Json& source, Json& target, Unfilled& unfilled) {
  if (source.is_object()) {
    auto& members = static_cast<Json::object_t::Container&>(target.get_ref<Json::object_t&>());
    members.reserve(source.size());
    for (auto it = source.begin(); it != source.end(); ++it)
      members.emplace_back(it.key(), shell_of(it.value()));
    auto out = members.begin();
    for (auto it = source.begin(); it != source.end(); ++it, ++out)
      if (needs_filling(it.value())) unfilled.emplace_back(&it.value(), &out->second);
  } else {
    auto& elements = target.get_ref<Json::array_t&>();
    elements.reserve(source.size());
    for (const Json& element : source) elements.push_back(shell_of(element));
    for (std::size_t i = 0; i < source.size(); ++i)
      if (needs_filling(source[i])) unfilled.emplace_back(&source[i], &elements[i]);
  }
}

// Fills every queued shell, deepest last; the queue ends empty.
void fill_all(Unfilled& unfilled) {
  while (!unfilled.empty()) {
    const auto [source, target] = unfilled.back();
    unfilled.pop_back();
    fill_one_level(*source, *target, unfilled);
  }
}

}  // namespace

std::optional<Json> compute_settings_update(const Json& current, std::string_view zib_path,
                                            std::string_view live_command) {
  if (!current.is_object()) return std::nullopt;
  if (matches(current, zib_path, live_command)) return std::nullopt;

  // The copy, built level by level (see fill_one_level). The old "env" is not
  // copied at all: the new one takes its place, or is appended last when
  // there was none.
  const auto old_env = current.find("env");
  Json updated = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(updated.get_ref<Json::object_t&>());
  members.reserve(current.size() + 1);
  std::size_t env_at = current.size();
  for (auto it = current.begin(); it != current.end(); ++it) {
    if (it == old_env) env_at = members.size();
    members.emplace_back(it.key(), it == old_env ? Json() : shell_of(it.value()));
  }
  if (old_env == current.end()) members.emplace_back("env", Json());
  Json& env = members[env_at].second;
  env["ZIB"] = std::string(zib_path);
  env["LIVE"] = std::string(live_command);

  Unfilled unfilled;
  auto out = members.begin();
  for (auto it = current.begin(); it != current.end(); ++it, ++out)
    if (it != old_env && needs_filling(it.value()))
      unfilled.emplace_back(&it.value(), &out->second);
  fill_all(unfilled);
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

}  // namespace qev::zib::plugin_session_start
