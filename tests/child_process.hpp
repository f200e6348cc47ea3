// Runs a program as a child process and collects what it wrote, through the
// platform layer's process API, so the same tests run on every target.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_test_support.hpp"
#include "qev/platform/internal/env.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/process.hpp"

namespace test_support {

struct ChildOptions {
  // The whole standard input; without it the child gets none.
  std::optional<std::string> input = std::nullopt;
  // Environment variables set for the child: under the environment lock,
  // restored once it has started. Without any, the lock is not taken.
  std::vector<std::pair<std::string, std::string>> env = {};
  // A child still running after this is killed and reported as hung.
  std::chrono::milliseconds limit = std::chrono::minutes(2);
  // "\r\n" (as a Windows console program writes its text streams) read as
  // "\n"; otherwise the output is kept byte for byte.
  bool plain_line_ends = true;
};

struct ChildRun {
  bool started = false;
  bool exited = false;  // else ended by a signal (POSIX) or an exception (Windows), or killed
  int status = -1;      // exit status, when exited
  int signal = 0;       // the signal, when ended by one (POSIX only)
  bool hung = false;    // still running at the limit, and killed
  qev::selfcheck::platform::ProcessExit exit;  // how it ended, on every platform
  std::string how;                             // the same in words, for messages
  std::string out;
  std::string err;
};

// `text` with every "\r\n" as "\n".
inline std::string plain_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Starts `program` with `args` and the environment settings of `options`
// (its other members are run_child's).
inline std::expected<qev::selfcheck::platform::Process, std::error_code> start_child(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const ChildOptions& options, const qev::selfcheck::platform::ProcessOptions& process) {
  // A caller that holds the lock itself (to set the environment around
  // the whole run) passes no settings.
  if (options.env.empty()) return qev::selfcheck::platform::Process::start(program, args, process);
  std::vector<std::string_view> names;
  for (const auto& setting : options.env) names.push_back(setting.first);
  std::lock_guard lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(names);
  for (const auto& [name, value] : options.env) {
    if (auto set = qev::platform::set_env(name, value); !set) return std::unexpected(set.error());
  }
  return qev::selfcheck::platform::Process::start(program, args, process);
}

// Runs `program` with `args` and waits for it to end. Its input and outputs
// go through files in a scratch directory: a file never fills up and stalls
// either side. A child that cannot be started fails the running test.
inline ChildRun run_child(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const ChildOptions& options = {}) {
  ChildRun run;
  qev::case_guards::ScratchDir scratch;
  qev::selfcheck::platform::ProcessOptions process;
  process.stdout_file = scratch.path() / "stdout";
  process.stderr_file = scratch.path() / "stderr";
  process.no_core_dump = true;  // crashing children must not leave core files
  if (options.input) {
    process.stdin_file = scratch.path() / "stdin";
    std::ofstream in(*process.stdin_file, std::ios::binary);
    in.write(options.input->data(), static_cast<std::streamsize>(options.input->size()));
    if (!in.flush()) {
      ADD_FAILURE() << "cannot write the standard input of " << program;
      return run;
    }
  }
  auto child = start_child(program, args, options, process);
  if (!child) {
    ADD_FAILURE() << "cannot start " << program << ": " << child.error().message();
    return run;
  }
  run.started = true;
  auto ended = child->wait_for(options.limit);
  if (!ended) {
    run.hung = true;
    child->kill();
    ended = child->wait();
    run.how = "hung, killed; ";
  }
  using Kind = qev::selfcheck::platform::ProcessExit::Kind;
  run.exit = *ended;
  run.how += ended->describe();
  run.exited = ended->kind == Kind::kExited;
  run.status = run.exited ? static_cast<int>(ended->code) : -1;
  run.signal = ended->kind == Kind::kSignal || ended->kind == Kind::kKilled
                   ? static_cast<int>(ended->code)
                   : 0;
  run.out = read_text(*process.stdout_file);
  run.err = read_text(*process.stderr_file);
  if (options.plain_line_ends) {
    run.out = plain_line_ends(run.out);
    run.err = plain_line_ends(run.err);
  }
  return run;
}

// The demonstration runner with cases that pass, fail, hang and crash
// (tests/programs/harness_demo).
inline std::filesystem::path harness_demo_program() {
  return std::filesystem::path(QEV_TEST_BIN_DIR) / ("harness_demo" QEV_EXE_SUFFIX);
}

struct ChildOutput {
  bool started = false;
  int status = -1;  // exit status; -1 when the child did not exit normally
  std::string out;
};

// Runs `program` with `args`, with `input` as its whole standard input, and
// waits for it to end. Standard error is left as it is. Line ends of the
// output are kept as written.
inline ChildOutput run_with_input(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input) {
  const ChildRun run =
      run_child(std::filesystem::path(program), args, {.input = input, .plain_line_ends = false});
  return {run.started, run.status, run.out};
}

}  // namespace test_support
