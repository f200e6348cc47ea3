// Operating-system code lives in the platform folders: below src/, no source
// outside a folder named "platform" asks which system it is compiled for.
// The tests, their support and the benchmarks may, to adapt or skip a check
// on one system, and are not scanned.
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

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `line` is a preprocessor directive that names a system's or
// compiler's own macro.
bool asks_for_system(std::string_view line) {
  static constexpr std::string_view kSystemMacros[] = {
      "_WIN32",   "_WIN64",    "__CYGWIN__", "__MINGW32__", "__MINGW64__",
      "_MSC_VER", "__linux__", "__unix__",   "__APPLE__",   "__FreeBSD__"};
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || line[start] != '#') return false;
  std::size_t i = start + 1;
  while (i < line.size()) {
    if (!is_identifier_char(line[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && is_identifier_char(line[end])) ++end;
    if (std::find(std::begin(kSystemMacros), std::end(kSystemMacros), line.substr(i, end - i)) !=
        std::end(kSystemMacros))
      return true;
    i = end;
  }
  return false;
}

TEST(PlatformRule, OnlyThePlatformFoldersOfSrcAskForTheSystem) {
  const fs::path root = QEV_SOURCE_DIR;
  std::vector<std::string> hits;
  int scanned = 0;
  for (const fs::path& path : test_support::sources_outside_platform(root, {"src"})) {
    ++scanned;
    for (auto& hit : test_support::matching_lines(path, asks_for_system))
      hits.push_back(std::move(hit));
  }
  EXPECT_GT(scanned, 0) << "no source files found under " << root / "src";
  std::ostringstream report;
  for (const auto& hit : hits) report << "\n  " << hit;
  EXPECT_TRUE(hits.empty()) << "system-specific code outside the platform folders:" << report.str();
}

TEST(PlatformRule, DetectorFindsDirectivesOnly) {
  const fs::path file = fs::path(QEV_TEST_BIN_DIR) / "platform_rule_probe.cpp";
  {
    std::ofstream out(file);
    out << "#ifdef _WIN32\n  #  if defined(__linux__) && X\n#elif !defined(__APPLE__)\n"
           "int _WIN32_like = 0;\n// _WIN32 in a comment\n#ifdef QEV_WIN32\n#if MY__WIN32\n";
  }
  EXPECT_EQ(test_support::matching_lines(file, asks_for_system).size(), 3u);
  fs::remove(file);
}

}  // namespace
