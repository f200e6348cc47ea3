// Running a program on a pseudo-terminal, for tests of output meant for a
// person at a terminal (colour is only on when the output is one).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "selfcheck/platform/process.hpp"

namespace qev::platform {

struct TerminalOutput {
  std::string text;  // what the program wrote, line ends as the terminal gives them ("\r\n")
  selfcheck::platform::ProcessExit exit;
};

// The most of a program's terminal output kept; the rest is read and dropped.
inline constexpr std::size_t kTerminalOutputLimit = std::size_t{1024} * 1024;

// Starts `program` with `args` (argv[1..]) with its standard input, output and
// error on a new pseudo-terminal, with this process's environment, and
// collects everything written there until the program ends. A program still
// running after `limit` is killed; `exit` then says so. POSIX only: on
// Windows, which has no pseudo-terminal a test can read, it fails with
// std::errc::not_supported.
[[nodiscard]] std::expected<TerminalOutput, std::error_code> run_on_terminal(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::chrono::milliseconds limit);

}  // namespace qev::platform
