// The documentation cannot drift from the code: a page's code block marked
// as an excerpt of a source file must be that file's marked parts, and a
// block marked as a program's output must be what the program prints now.
//
//   <!-- excerpt of FILE -->          FILE's parts between "// [README begin]"
//   ```cpp                            and "// [README end]" lines, each part
//   ...                               dedented, parts joined by a blank line
//
//   <!-- output of PROGRAM ARGS -->   the standard output of the test helper
//   ```text                           program PROGRAM run with ARGS
//
// In an output the lines on the machine and the timing differ from run to
// run, and so does the order of cases running at once: the first two lines
// are compared by their start, the time is left out, and the result lines
// of cases are compared as a set.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "file_test_support.hpp"
#include "selfcheck/platform/os.hpp"

namespace {

namespace fs = std::filesystem;

struct MarkedBlock {
  std::string page;
  std::string marker;  // the text after "excerpt of " or "output of "
  std::string block;   // the code block's lines, each ending in '\n'
};

// Every block of the pages (the README, CONTRIBUTING.md and docs/) that
// follows a comment "<!-- <kind> ... -->".
std::vector<MarkedBlock> marked_blocks(const std::string& kind) {
  std::vector<fs::path> pages = {fs::path(QEV_SOURCE_DIR) / "README.md",
                                 fs::path(QEV_SOURCE_DIR) / "CONTRIBUTING.md"};
  for (const auto& entry : fs::directory_iterator(fs::path(QEV_SOURCE_DIR) / "docs")) {
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  }
  const std::string opening = "<!-- " + kind + " ";
  std::vector<MarkedBlock> found;
  for (const fs::path& page : pages) {
    std::istringstream lines(test_support::read_text(page));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with(opening) || !line.ends_with(" -->")) continue;
      MarkedBlock marked{page.filename().string(),
                         line.substr(opening.size(), line.size() - opening.size() - 4), ""};
      std::getline(lines, line);  // the fence that opens the block
      while (std::getline(lines, line) && !line.starts_with("```")) marked.block += line + "\n";
      found.push_back(marked);
    }
  }
  return found;
}

std::string excerpt_of(const fs::path& file) {
  std::istringstream lines(test_support::read_text(file));
  std::vector<std::vector<std::string>> parts;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    const auto text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (text == "// [README begin]") {
      parts.emplace_back();
      inside = true;
    } else if (text == "// [README end]") {
      inside = false;
    } else if (inside) {
      parts.back().push_back(line);
    }
  }
  std::string excerpt;
  for (const auto& part : parts) {
    std::size_t indent = std::string::npos;
    for (const std::string& line : part) {
      if (line.find_first_not_of(' ') != std::string::npos)
        indent = std::min(indent, line.find_first_not_of(' '));
    }
    if (!excerpt.empty()) excerpt += "\n";
    for (const std::string& line : part)
      excerpt += (line.size() > indent ? line.substr(indent) : "") + "\n";
  }
  return excerpt;
}

TEST(Docs, ExcerptsAreTheSourcesMarkedParts) {
  const auto blocks = marked_blocks("excerpt of");
  ASSERT_FALSE(blocks.empty()) << "README.md quotes no source file";
  for (const MarkedBlock& b : blocks) {
    SCOPED_TRACE(b.page + ": excerpt of " + b.marker);
    const std::string excerpt = excerpt_of(fs::path(QEV_SOURCE_DIR) / b.marker);
    ASSERT_FALSE(excerpt.empty()) << b.marker << " has no [README begin] part";
    EXPECT_EQ(b.block, excerpt);
  }
}

// The output with what differs between runs made comparable.
std::vector<std::string> comparable(const std::string& text) {
  static const std::regex timing(R"(; finished in [0-9.]+s$)");
  static const std::regex filtered(R"(^[0-9]+ filtered out)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lines.size() == 0) line = line.substr(0, line.find(' '));  // the program's name
    if (lines.size() == 1 && line.starts_with("temporary directory ")) line = "temporary directory";
    line = std::regex_replace(line, timing, "; finished in ...");
    // The Windows build has one demonstration case fewer (no quick_exit).
    if (qev::selfcheck::platform::kIsWindows)
      line = std::regex_replace(line, filtered, "N filtered out");
    lines.push_back(line);
  }
  // Cases that run at once finish in either order.
  for (auto first = lines.begin(); first != lines.end();) {
    auto last = std::find_if(first, lines.end(),
                             [](const std::string& l) { return !l.starts_with("test "); });
    std::sort(first, last);
    first = last == lines.end() ? last : last + 1;
  }
  return lines;
}

TEST(Docs, OutputsAreWhatTheProgramsPrint) {
  const auto blocks = marked_blocks("output of");
  ASSERT_FALSE(blocks.empty()) << "README.md shows no program's output";
  for (const MarkedBlock& b : blocks) {
    SCOPED_TRACE(b.page + ": output of " + b.marker);
    std::istringstream words(b.marker);
    std::string program;
    words >> program;
    std::vector<std::string> args;
    for (std::string arg; words >> arg;) args.push_back(arg);
    const auto child = test_support::run_with_input(
        (fs::path(QEV_TEST_BIN_DIR) / (program + QEV_EXE_SUFFIX)).string(), args, "");
    ASSERT_TRUE(child.started);
    EXPECT_EQ(comparable(b.block), comparable(child.out));
  }
}

// The README is one screen of reading before the first command: it starts
// with the two commands, fits in 170 lines, and says how to install the
// library (one line: the release preset, with its prefix).
TEST(Docs, ReadmeStartsWithItsCommandsAndStaysShort) {
  const std::string readme = test_support::read_text(fs::path(QEV_SOURCE_DIR) / "README.md");
  std::vector<std::string> lines;
  std::istringstream in(readme);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_LE(lines.size(), 170u);
  std::vector<std::string> commands;
  bool in_block = false;
  for (const std::string& line : lines) {
    if (line.starts_with("```")) {
      if (in_block) break;
      in_block = true;
    } else if (in_block) {
      commands.push_back(line.substr(0, line.find(' ')));
    }
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"scripts/selfcheck.sh", "scripts/test.sh"}));
  static const std::regex install_line(
      R"(^cmake --preset release && .*cmake --install build/release --prefix \S+$)");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return std::regex_match(l, install_line); }),
            1);
}

// Scripts take the number of cases from the checked-in names, so adding a
// case needs no edit there.
TEST(Docs, NoScriptCountsTheCases) {
  std::vector<fs::path> scripts = {fs::path(QEV_SOURCE_DIR) / ".ci" / "run"};
  for (const auto& entry : fs::directory_iterator(fs::path(QEV_SOURCE_DIR) / "scripts"))
    scripts.push_back(entry.path());
  static const std::regex counted(R"(result: [0-9]+ passed)");
  for (const fs::path& script : scripts) {
    EXPECT_FALSE(std::regex_search(test_support::read_text(script), counted))
        << script.filename().string() << " expects a fixed number of cases";
  }
}

}  // namespace
