#include "qev/zib/plugin_session_start_cases.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev/zib/plugin_session_start.hpp"
#include "selfcheck/harness/check.hpp"

namespace qev::zib::plugin_session_start::tests {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// The member `key` of `object` as text, or nothing when it is missing or no
// string; keeps the checks below to one line each.
std::optional<std::string> string_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The result must be an object with an "env" object holding "ZIB" = `zib`
// and "LIVE" = `live`.
void check_env(const Json& result, const std::string& zib, const std::string& live) {
  CASE_CHECK(result.is_object());
  CASE_CHECK(result.contains("env"));
  const Json& env = result.at("env");
  CASE_CHECK(env.is_object());
  CASE_CHECK_EQ(string_member(env, "ZIB"), std::optional(zib));
  CASE_CHECK_EQ(string_member(env, "LIVE"), std::optional(live));
}

// Fails unless `result` is nothing. JSON values are shown through dump():
// harness::show would walk a JSON value as a range, and a JSON string or
// number is a range of itself.
void check_none(const std::optional<Json>& result, const char* expr) {
  if (result) {
    harness::fail(std::string("check failed: ") + expr + " == None\n  left: Some(" +
                  result->dump() + ")\n right: None");
  }
}

#define CHECK_NONE(expr) check_none((expr), #expr)

Json permissions_allowing(std::vector<std::string> allowed) {
  Json permissions = Json::object();
  permissions["allow"] = std::move(allowed);
  return permissions;
}

}  // namespace

void drift_returns_updated_value_preserving_sibling_order() {
  Json current = Json::object();
  current["permissions"] = permissions_allowing({"A", "B"});
  current["env"] = Json{{"ZIB", "OLD"}, {"LIVE", "OLD live"}};

  const auto result = compute_settings_update(current, "NEW", "NEW live");
  CASE_CHECK(result.has_value());
  CASE_CHECK(result->is_object());
  CASE_CHECK_EQ(member_names(*result), (std::vector<std::string>{"permissions", "env"}));
  check_env(*result, "NEW", "NEW live");
}

void match_returns_none() {
  Json current = Json::object();
  current["env"] = Json{{"ZIB", "X"}, {"LIVE", "X live"}};
  CHECK_NONE(compute_settings_update(current, "X", "X live"));
}

void missing_env_object_is_created_preserving_siblings() {
  Json current = Json::object();
  current["permissions"] = permissions_allowing({"A"});

  const auto result = compute_settings_update(current, "X", "X live");
  CASE_CHECK(result.has_value());
  CASE_CHECK_EQ(member_names(*result), (std::vector<std::string>{"permissions", "env"}));
  check_env(*result, "X", "X live");
}

void non_object_env_is_replaced() {
  Json current = Json::object();
  current["env"] = "oops";

  const auto result = compute_settings_update(current, "X", "X live");
  CASE_CHECK(result.has_value());
  check_env(*result, "X", "X live");
}

void non_object_root_returns_none() {
  CHECK_NONE(compute_settings_update(Json::array({1, 2, 3}), "X", "X live"));
  CHECK_NONE(compute_settings_update(Json("string"), "X", "X live"));
}

void parse_zib_returns_last_export_line() {
  const std::string script =
      "export ZIB=\"/old/path/zib.exe\"\n"
      "export LIVE=\"/old/path/zib.exe live\"\n"
      "export ZIB=\"/new/path/zib.exe\"\n";
  CASE_CHECK_EQ(parse_zib(script), std::optional<std::string>("/new/path/zib.exe"));
}

void parse_zib_returns_none_when_absent() {
  CASE_CHECK_EQ(parse_zib("export ZIB_SESSION_ID=\"abc\"\n"), std::nullopt);
}

void partial_drift_returns_some() {
  Json current = Json::object();
  current["env"] = Json{{"ZIB", "X"}};

  const auto result = compute_settings_update(current, "X", "X live");
  CASE_CHECK(result.has_value());
  check_env(*result, "X", "X live");
}

#undef CHECK_NONE

}  // namespace qev::zib::plugin_session_start::tests
