// A file that every write reaches at once, in as few system calls as the
// operating system allows: no buffer in this process holds anything back, so
// what a process wrote before it was killed is in the file.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace platform {

class OutputFile {
 public:
  // Creates `path`, or truncates it. Binary: "\n" is written as it is on
  // Windows too.
  [[nodiscard]] static std::expected<OutputFile, std::error_code> create(
      const std::filesystem::path& path);
  // This process's standard output, not closed by the object.
  static OutputFile standard_output();

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `data`, retrying only what a short write left.
  [[nodiscard]] std::expected<void, std::error_code> write_all(std::string_view data);
  // Closes the file, reporting what the close reported (a file written over
  // a network may fail only there). Further writes fail.
  [[nodiscard]] std::expected<void, std::error_code> close();

 private:
  OutputFile() = default;

#ifdef _WIN32
  void* handle_ = nullptr;  // HANDLE
#else
  int fd_ = -1;
#endif
  bool owned_ = false;
};

}  // namespace platform
