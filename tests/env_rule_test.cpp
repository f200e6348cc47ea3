// Every environment access must go through the platform layer's lock, and
// ThreadSanitizer cannot see races inside the C library, so the rule is
// checked here instead: no source file outside a platform folder may call the C
// library's environment functions or the library facilities that read the
// environment behind our back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "source_scan.hpp"

namespace {

namespace fs = std::filesystem;

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `line` calls one of the forbidden functions: the whole word followed
// (after optional blanks) by an opening parenthesis.
bool calls_forbidden(std::string_view line) {
  static constexpr std::string_view kForbidden[] = {
      "getenv",   "secure_getenv",       "setenv",    "unsetenv",    "putenv",
      "clearenv", "temp_directory_path", "localtime", "localtime_r", "localtime_s",
      "tzset"};
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_word_char(line[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && is_word_char(line[end])) ++end;
    std::string_view word = line.substr(i, end - i);
    std::size_t next = end;
    while (next < line.size() && (line[next] == ' ' || line[next] == '\t')) ++next;
    if (next < line.size() && line[next] == '(' &&
        std::find(std::begin(kForbidden), std::end(kForbidden), word) != std::end(kForbidden))
      return true;
    i = end;
  }
  return false;
}

std::vector<std::string> offending_lines(const fs::path& file) {
  std::vector<std::string> hits;
  std::ifstream in(file);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (calls_forbidden(line))
      hits.push_back(file.string() + ":" + std::to_string(number) + ": " + line);
  }
  return hits;
}

TEST(EnvRule, OnlyThePlatformLayerTouchesTheEnvironment) {
  const fs::path root = QEV_SOURCE_DIR;
  const fs::path self = fs::path(__FILE__).filename();
  std::vector<std::string> hits;
  int scanned = 0;
  for (const fs::path& path :
       test_support::sources_outside_platform(root, {"src", "tests", "bench"})) {
    if (path.filename() == self) continue;
    ++scanned;
    for (auto& hit : offending_lines(path)) hits.push_back(std::move(hit));
  }
  EXPECT_GT(scanned, 0) << "no source files found under " << root;
  std::ostringstream report;
  for (const auto& hit : hits) report << "\n  " << hit;
  EXPECT_TRUE(hits.empty()) << "environment access outside the platform folders:" << report.str();
}

TEST(EnvRule, DetectorFindsCalls) {
  const fs::path file = fs::path(QEV_TEST_BIN_DIR) / "env_rule_probe.cpp";
  {
    std::ofstream out(file);
    out << "auto a = std::getenv(\"X\");\nauto b = fs::temp_directory_path();\n"
           "localtime_r(&t, &tm);\nint ungetenvironment = 0;\n";
  }
  EXPECT_EQ(offending_lines(file).size(), 3u);
  fs::remove(file);
}

}  // namespace
