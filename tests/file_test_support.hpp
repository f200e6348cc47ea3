// Small file helpers for tests that set up and inspect files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "qev/common/internal/file_text.hpp"
#include "qev/platform/internal/read.hpp"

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

}  // namespace test_support
