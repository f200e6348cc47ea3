// "Is this a link?" has one answer in the library: platform::entry_kind
// (platform/internal/directory_entry.hpp), which asks the system itself
// (lstat; on Windows GetFileAttributesW's reparse-point bit). MinGW's
// std::filesystem answers symlink_status as stat does, following the link,
// so on Windows every check made through it saw the target instead. The rule
// is checked here over every source file of src/, the platform folders
// included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool link_rule_broken_by(const std::string& line) {
  static const std::regex kLinkQuestions(R"(\b(symlink_status|is_symlink)\s*\()");
  return std::regex_search(line, kLinkQuestions);
}

TEST(LinkRule, OnlyThePlatformLayersEntryKindTellsALink) {
  const fs::path root = fs::path(QEV_SOURCE_DIR) / "src";
  std::vector<std::string> hits;
  int scanned = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    ++scanned;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::size_t comment = line.find("//");
      const std::string code = comment == std::string::npos ? line : line.substr(0, comment);
      if (link_rule_broken_by(code)) {
        hits.push_back(entry.path().filename().string() + ":" + std::to_string(number) + ": " +
                       line);
      }
    }
  }
  EXPECT_GT(scanned, 0) << "no source files found under " << root;
  std::ostringstream report;
  for (const auto& hit : hits) report << "\n  " << hit;
  EXPECT_TRUE(hits.empty()) << "a link asked about other than through platform::entry_kind:"
                            << report.str();
}

TEST(LinkRule, DetectorFindsTheQuestions) {
  EXPECT_TRUE(link_rule_broken_by("const auto s = fs::symlink_status(path, ec);"));
  EXPECT_TRUE(link_rule_broken_by("if (std::filesystem::is_symlink(p)) return;"));
  EXPECT_FALSE(link_rule_broken_by("const auto kind = platform::entry_kind(path);"));
  EXPECT_FALSE(link_rule_broken_by("return fs::status(path, ec);"));
}

}  // namespace
