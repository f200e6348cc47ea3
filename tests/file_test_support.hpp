// Small file helpers for tests that set up and inspect files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "qev/common/internal/file_text.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/read.hpp"
#include "selfcheck/platform/temp_dir.hpp"

namespace test_support {

// Writes `text` to `path`, creating the missing parent directories; a failure
// fails the running test.
inline void put_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(qev::common::file_text::write_file(path, text));
}

// The content of the regular file at `path`, or nothing when it cannot be
// read.
inline std::optional<std::string> file_content(const std::filesystem::path& path) {
  auto text = qev::platform::read_file(path, 1 << 20);
  return text ? std::optional(*text) : std::nullopt;
}

// The whole file at `path` as bytes, unbounded and following links, for
// files the tests wrote or the repository holds; empty when it cannot be
// read. Files from outside go through file_content() and its bound.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory of the running test's own, "<prefix>-<process>-<test name>"
// below the system temporary directory, made afresh; a failure fails the
// test. Remove it with remove_test_dir().
inline std::filesystem::path make_test_dir(const std::string& prefix) {
  auto temp = qev::selfcheck::platform::temp_directory();
  if (!temp) {
    ADD_FAILURE() << "cannot use " << qev::selfcheck::platform::diagnostic(temp.error());
    return {};
  }
  std::filesystem::path dir =
      *temp / (prefix + "-" + std::to_string(qev::platform::process_id()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  EXPECT_FALSE(ec) << ec.message();
  return dir;
}

inline void remove_test_dir(const std::filesystem::path& dir) {
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

}  // namespace test_support
