// Runs a program as a child process with a given standard input and collects
// its standard output, through the platform layer's process API, so the same
// tests run on every target.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/process.hpp"

namespace test_support {

struct ChildOutput {
  bool started = false;
  int status = -1;  // exit status; -1 when the child did not exit normally
  std::string out;
};

// Runs `program` with `args`, with `input` as its whole standard input, and
// waits for it to end. Standard input and output go through files in a
// scratch directory: a file never fills up and stalls either side. Standard
// error is left as it is. Line ends of the output are kept as written.
inline ChildOutput run_with_input(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input) {
  ChildOutput result;
  qev::case_guards::ScratchDir scratch;
  qev::platform::ProcessOptions options;
  options.stdin_file = scratch.path() / "stdin";
  options.stdout_file = scratch.path() / "stdout";
  {
    std::ofstream in(*options.stdin_file, std::ios::binary);
    in.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!in) return result;
  }
  auto child = qev::platform::Process::start(std::filesystem::path(program), args, options);
  if (!child) return result;
  result.started = true;
  const qev::platform::ProcessExit ended = child->wait();
  if (ended.kind == qev::platform::ProcessExit::Kind::kExited)
    result.status = static_cast<int>(ended.code);
  std::ifstream out(*options.stdout_file, std::ios::binary);
  std::ostringstream text;
  text << out.rdbuf();
  result.out = text.str();
  return result;
}

}  // namespace test_support
