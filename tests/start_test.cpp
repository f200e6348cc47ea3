#include "qev/live/start.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "file_test_support.hpp"
#include "selfcheck/case_guards.hpp"

namespace {

namespace fs = std::filesystem;
using qev::live::start::relocate_log_file;

class Relocate : public ::testing::Test {
 protected:
  qev::case_guards::ScratchDir scratch_;

  fs::path src() const { return scratch_.path() / "src" / "agent.log"; }
  fs::path dst_dir() const { return scratch_.path() / "a" / "b" / "dst"; }
  fs::path dst() const { return dst_dir() / "agent.log"; }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const fs::path& p) { return test_support::read_text(p); }
};

TEST_F(Relocate, CopiesByteForByteAndEmptiesTheSourceInPlace) {
  const std::string content("line\r\nbinary \0 byte\n\xff", 21);
  write(src(), content);
  relocate_log_file(src(), dst_dir(), "agent.log");
  EXPECT_EQ(read(dst()), content);
  ASSERT_TRUE(fs::exists(src()));
  EXPECT_EQ(fs::file_size(src()), 0u);
}

TEST_F(Relocate, ReplacesAnExistingDestination) {
  write(dst(), "an older and longer log that must go");
  write(src(), "new");
  relocate_log_file(src(), dst_dir(), "agent.log");
  EXPECT_EQ(read(dst()), "new");
}

TEST_F(Relocate, SecondCallFindsAnEmptySourceAndChangesNothing) {
  write(src(), "once");
  relocate_log_file(src(), dst_dir(), "agent.log");
  relocate_log_file(src(), dst_dir(), "agent.log");
  EXPECT_EQ(read(dst()), "once");
  EXPECT_EQ(fs::file_size(src()), 0u);
}

TEST_F(Relocate, MissingOrEmptySourceCreatesNothing) {
  relocate_log_file(src(), dst_dir(), "agent.log");
  EXPECT_FALSE(fs::exists(dst_dir()));

  write(src(), "");
  relocate_log_file(src(), dst_dir(), "agent.log");
  EXPECT_FALSE(fs::exists(dst_dir()));
  EXPECT_TRUE(fs::exists(src()));
}

TEST_F(Relocate, SourceThatIsADirectoryIsLeftAlone) {
  fs::create_directories(src());
  relocate_log_file(src(), dst_dir(), "agent.log");
  EXPECT_FALSE(fs::exists(dst_dir()));
}

// A copy that fails must not cost the log: the source is emptied only after
// a good copy.
TEST_F(Relocate, FailedCopyLeavesTheSourceUntouched) {
  write(src(), "keep me");
  write(scratch_.path() / "blocker", "a file where the directory should be");
  relocate_log_file(src(), scratch_.path() / "blocker" / "dst", "agent.log");
  EXPECT_EQ(read(src()), "keep me");

  // The destination name taken by a directory.
  fs::create_directories(dst());
  relocate_log_file(src(), dst_dir(), "agent.log");
  EXPECT_EQ(read(src()), "keep me");
}

TEST_F(Relocate, OntoItselfKeepsTheLog) {
  write(src(), "keep me");
  relocate_log_file(src(), src().parent_path(), "agent.log");
  EXPECT_EQ(read(src()), "keep me");
}

}  // namespace
