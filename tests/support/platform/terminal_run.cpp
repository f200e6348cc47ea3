#include "support/platform/terminal_run.hpp"

#include "qev/platform/internal/file_error.hpp"

#ifndef _WIN32
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

#include "selfcheck/platform/posix_child.hpp"
#endif

namespace qev::platform {

#ifdef _WIN32

std::expected<TerminalOutput, std::error_code> run_on_terminal(const std::filesystem::path&,
                                                               const std::vector<std::string>&,
                                                               std::chrono::milliseconds) {
  return std::unexpected(std::make_error_code(std::errc::not_supported));
}

#else

std::expected<TerminalOutput, std::error_code> run_on_terminal(const std::filesystem::path& program,
                                                               const std::vector<std::string>& args,
                                                               std::chrono::milliseconds limit) {
  // Built before forkpty(): between fork and exec only async-signal-safe
  // calls are allowed.
  const selfcheck::platform::posix_child::ExecArguments argv(program, args);

  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return std::unexpected(last_errno());
  if (pid == 0) {
    ::execv(argv.program(), argv.data());
    ::_exit(127);
  }

  TerminalOutput output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd ready{terminal, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    const ssize_t got = ::read(terminal, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // EIO once the program and everything it started have closed the
    // terminal: the output is complete.
    if (got <= 0) break;
    const std::size_t room = kTerminalOutputLimit - output.text.size();
    output.text.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
  }
  ::close(terminal);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_errno());
  }
  output.exit = selfcheck::platform::posix_child::exit_of(status);
  return output;
}

#endif

}  // namespace qev::platform
