// Whole-stream reads that report the operating system's own error.
// std::ifstream only says that something failed; callers that must show the
// system's description of the failure (a missing file, a directory, a broken
// pipe) read through here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

// The bytes of the file at `path`, unchanged (no line-ending conversion).
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path);

// The bytes of standard input up to its end, unchanged (no line-ending
// conversion). Reads once: a second call sees only what arrived since.
[[nodiscard]] std::expected<std::string, std::error_code> read_standard_input();

}  // namespace platform
