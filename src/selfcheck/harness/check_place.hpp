// Where a failed check is in the source.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <utility>

namespace qev::harness::detail {

// A file and line that own their text, so that a place read back from a
// child process (--isolate) serves the reports as well as one taken from a
// std::source_location in this process.
class CheckPlace {
 public:
  // Implicit: every std::source_location is a place.
  CheckPlace(const std::source_location& where)  // NOLINT(google-explicit-constructor)
      : file_(where.file_name()), line_(where.line()) {}
  CheckPlace(std::string file, std::uint_least32_t line) : file_(std::move(file)), line_(line) {}

  const char* file_name() const noexcept { return file_.c_str(); }
  std::uint_least32_t line() const noexcept { return line_; }

 private:
  std::string file_;
  std::uint_least32_t line_;
};

}  // namespace qev::harness::detail
