#include "qev/common/handoff_cases.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qev/common/handoff.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/harness/check.hpp"

namespace qev::common::handoff::tests {
namespace {

namespace fs = std::filesystem;

// A manifest fixed in the case's text; a parse failure fails the case.
nlohmann::ordered_json manifest(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    harness::fail(std::string("manifest does not parse: ") + e.what());
  }
}

fs::path as_path(std::string_view text) {
  return platform::path_from_utf8(text).value();
}

}  // namespace

void empty_array_returns_none() {
  const auto m = manifest(R"({"plugins": {"qev@plimbo": []}})");
  CASE_CHECK_EQ(extract_install_path(m), std::nullopt);
}

void extract_from_valid_manifest() {
  const auto m = manifest(R"({
    "version": 2,
    "plugins": {"qev@plimbo": [{"installPath": "/path/to/qev", "version": "1.8.5"}]}
  })");
  CASE_CHECK_EQ(extract_install_path(m), std::optional<std::string>("/path/to/qev"));
}

void is_same_file_literal_equality() {
  const fs::path p = as_path("/some/path/zib.exe");
  CASE_CHECK(is_same_file(p, p));
}

void is_same_file_nonexistent_returns_false() {
  CASE_CHECK(!is_same_file(as_path("/nonexistent/a/zib.exe"), as_path("/nonexistent/b/zib.exe")));
}

void is_same_file_same_canonical_via_tempfile() {
  case_guards::ScratchDir scratch;
  const fs::path exe = scratch.path() / "x.exe";
  if (!std::ofstream(exe, std::ios::binary))
    harness::fail("cannot create " + platform::path_to_display(exe));
  CASE_CHECK(is_same_file(exe, exe));
  CASE_CHECK(is_same_file(exe, scratch.path() / "." / "x.exe"));
}

void malformed_structure_returns_none() {
  const auto m = manifest(R"({"plugins": "not an object"})");
  CASE_CHECK_EQ(extract_install_path(m), std::nullopt);
}

void missing_install_path_field_returns_none() {
  const auto m = manifest(R"({"plugins": {"qev@plimbo": [{"version": "1.8.5"}]}})");
  CASE_CHECK_EQ(extract_install_path(m), std::nullopt);
}

void missing_plugin_returns_none() {
  const auto m = manifest(R"({"version": 2, "plugins": {"other@mp": [{"installPath": "/x"}]}})");
  CASE_CHECK_EQ(extract_install_path(m), std::nullopt);
}

}  // namespace qev::common::handoff::tests
