// The harness as a whole process (tests/programs/harness_demo): exit
// statuses through run_main, ending while a case never returns, and the
// crash report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct ChildResult {
  bool exited = false;  // else killed by a signal
  int status = -1;      // exit status, when exited
  int signal = 0;       // the signal, when not exited
  bool hung = false;    // still running at the limit, and killed
  std::string out;
  std::string err;
};

// Runs tests/programs/harness_demo with `args`, collecting both output streams;
// a child still running after `limit` is killed and reported as hung.
ChildResult run_demo(const std::vector<std::string>& args,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::string program = QEV_TEST_BIN_DIR "/harness_demo";
  std::vector<std::string> storage{program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  ChildResult result;
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // the crash cases must not leave core files
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    ADD_FAILURE() << "fork failed";
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      result.hung = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

struct StatusCase {
  std::vector<std::string> args;
  int status;
  std::string last_out_line;  // empty: no check
};

class HarnessProcess : public testing::TestWithParam<StatusCase> {};

TEST_P(HarnessProcess, EndsWithTheHarnessStatus) {
  const ChildResult child = run_demo(GetParam().args);
  ASSERT_FALSE(child.hung);
  ASSERT_TRUE(child.exited) << "signal " << child.signal << "\n" << child.err;
  EXPECT_EQ(child.status, GetParam().status) << child.out << child.err;
  if (!GetParam().last_out_line.empty()) {
    EXPECT_TRUE(child.out.ends_with("\n" + GetParam().last_out_line + "\n")) << child.out;
  }
}

INSTANTIATE_TEST_SUITE_P(HarnessStatuses, HarnessProcess,
                         testing::Values(StatusCase{{"--exact", "demo::passes", "demo::slow"},
                                                    0,
                                                    "result: 2 passed, 0 failed"},
                                         StatusCase{{"--exact", "demo::passes", "demo::fails_check",
                                                     "demo::throws"},
                                                    101,
                                                    "result: 1 passed, 2 failed"},
                                         StatusCase{{"--list", "--exact", "demo::passes"}, 0, ""},
                                         StatusCase{{"--no-such-option"}, 2, ""}));

TEST(HarnessProcess, TimedOutCaseThatNeverReturnsStillEndsTheProcess) {
  const ChildResult child =
      run_demo({"--timeout", "0.3", "--test-threads=1", "--exact", "demo::hangs", "demo::passes"});
  ASSERT_FALSE(child.hung) << child.out;
  ASSERT_TRUE(child.exited) << "signal " << child.signal;
  EXPECT_EQ(child.status, 101);
  EXPECT_NE(child.out.find("test demo::hangs ... FAILED\n"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("---- demo::hangs ----\ntimed out after 300ms\n"), std::string::npos)
      << child.out;
  EXPECT_NE(child.out.find("test demo::passes ... ok\n"), std::string::npos) << child.out;
  EXPECT_TRUE(child.out.ends_with("\nresult: 1 passed, 1 failed\n")) << child.out;
}

TEST(HarnessProcess, CrashNamesTheRunningCasesAndDiesByTheSignal) {
  struct Crash {
    std::vector<std::string> args;
    std::vector<std::string> named;
  };
  const Crash crashes[] = {
      {{"--exact", "demo::crashes"}, {"demo::crashes"}},
      {{"--test-threads=2", "--exact", "demo::crash_with_partner", "demo::partner_sleeps"},
       {"demo::crash_with_partner", "demo::partner_sleeps"}},
  };
  for (const Crash& crash : crashes) {
    const ChildResult child = run_demo(crash.args);
    ASSERT_FALSE(child.hung);
    EXPECT_FALSE(child.exited) << "status " << child.status << "\n" << child.out << child.err;
    EXPECT_EQ(child.signal, SIGSEGV);
    EXPECT_NE(child.err.find("crashed (signal"), std::string::npos) << child.err;
    for (const std::string& name : crash.named) {
      EXPECT_NE(child.err.find("\n    " + name + "\n"), std::string::npos) << child.err;
    }
    EXPECT_EQ(child.err.find("demo::passes"), std::string::npos);
  }
}

}  // namespace
