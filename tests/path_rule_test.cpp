// All text in this program is UTF-8, but std::filesystem converts a narrow
// string to a path, and a path to a narrow string, through the ANSI code page
// on Windows: a name that is not ASCII then names another file, or throws.
// Only the platform layer may convert (platform::path_from_utf8 and
// platform::path_to_utf8 / path_to_display), so the rule is checked here
// over every source file of src/ outside its platform folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "source_scan.hpp"

namespace {

namespace fs = std::filesystem;

// A path built from an argument (an empty path is fine), or a path turned
// into narrow text.
bool path_rule_broken_by(const std::string& line) {
  static const std::regex kConversions(
      R"((\bfs|\bstd::filesystem)::path\s*\(\s*[^)\s]|\bu8path\s*\(|)"
      R"(\.(string|u8string|generic_string|generic_u8string)\s*\(\s*\))");
  return std::regex_search(line, kConversions);
}

std::vector<std::string> path_rule_offenders(const fs::path& file) {
  std::vector<std::string> hits;
  std::ifstream in(file);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Comments may name the functions they warn against.
    const std::size_t comment = line.find("//");
    const std::string code = comment == std::string::npos ? line : line.substr(0, comment);
    if (path_rule_broken_by(code))
      hits.push_back(file.filename().string() + ":" + std::to_string(number) + ": " + line);
  }
  return hits;
}

TEST(PathRule, OnlyThePlatformLayerConvertsBetweenTextAndPaths) {
  const fs::path root = QEV_SOURCE_DIR;
  std::vector<std::string> hits;
  int scanned = 0;
  for (const fs::path& path : test_support::sources_outside_platform(root, {"src"})) {
    ++scanned;
    for (auto& hit : path_rule_offenders(path)) hits.push_back(std::move(hit));
  }
  EXPECT_GT(scanned, 0) << "no source files found under " << root;
  std::ostringstream report;
  for (const auto& hit : hits) report << "\n  " << hit;
  EXPECT_TRUE(hits.empty()) << "text and paths converted outside the platform folders:"
                            << report.str();
}

TEST(PathRule, DetectorFindsConversions) {
  struct Line {
    const char* text;
    bool broken;
  };
  const Line lines[] = {
      {"return fs::path(text);", true},
      {"auto p = std::filesystem::path(name);", true},
      {"fail(\"cannot write \" + log.string());", true},
      {"auto u = p.u8string();", true},
      {"auto p = fs::u8path(text);", true},
      {"fs::path empty = fs::path();", false},
      {"return platform::path_from_utf8(text);", false},
      {"const std::string s = platform::path_to_utf8(p);", false},
      {"std::string to_string() const;", false},
  };
  for (const Line& line : lines)
    EXPECT_EQ(path_rule_broken_by(line.text), line.broken) << line.text;
}

}  // namespace
