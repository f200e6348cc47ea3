// What the POSIX code that starts child processes (process.cpp,
// terminal_run.cpp) shares. Included only where _WIN32 is not defined.
#pragma once

#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "selfcheck/platform/process.hpp"

namespace qev::selfcheck::platform::posix_child {

// The ProcessExit that a status from waitpid() stands for; a SIGKILL counts
// as killed.
inline ProcessExit exit_of(int status) {
  if (WIFEXITED(status))
    return {ProcessExit::Kind::kExited, static_cast<std::uint32_t>(WEXITSTATUS(status))};
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return {sig == SIGKILL ? ProcessExit::Kind::kKilled : ProcessExit::Kind::kSignal,
            static_cast<std::uint32_t>(sig)};
  }
  return {ProcessExit::Kind::kSignal, 0};
}

// The argument vector for execv(): the program, then `args`, then a null.
// Built before fork(), since between fork() and exec() only async-signal-safe
// calls are allowed; data() stays valid while the object lives.
class ExecArguments {
 public:
  ExecArguments(const std::filesystem::path& program, const std::vector<std::string>& args)
      : text_{program.native()} {
    text_.insert(text_.end(), args.begin(), args.end());
    argv_.reserve(text_.size() + 1);
    for (std::string& arg : text_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
  }
  ExecArguments(const ExecArguments&) = delete;
  ExecArguments& operator=(const ExecArguments&) = delete;

  char* const* data() const { return argv_.data(); }
  const char* program() const { return argv_[0]; }

 private:
  std::vector<std::string> text_;
  std::vector<char*> argv_;
};

}  // namespace qev::selfcheck::platform::posix_child
