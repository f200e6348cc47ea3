// The harness as a whole process (tests/programs/harness_demo): exit
// statuses through run_main, ending while a case never returns, the crash
// report, and the reports left when a case ends the process mid-run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/env.hpp"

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
      // The handler needs a stack of its own on the overflowing worker thread.
      {{"--exact", "ends::overflows_stack"}, {"ends::overflows_stack"}},
      // ... on a replacement worker too, started after a timeout.
      {{"--timeout", "0.3", "--test-threads=1", "--exact", "demo::hangs", "ends::overflows_stack"},
       {"demo::hangs", "ends::overflows_stack"}},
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

// --- a case that ends the process in the middle of the run ------------------

// Why `xml` is not one well-formed element tree, or "" when it is: tags nest
// and close, attribute values are quoted, and character data holds no raw
// '<' and only the five predefined entities or character references. Enough
// for what the harness writes; no process is started for a real parser.
std::string xml_structure_error(std::string_view xml) {
  std::vector<std::string_view> open;
  bool had_root = false;
  const auto entity_ok = [&](std::size_t at) {
    const std::size_t end = xml.find(';', at);
    if (end == std::string_view::npos) return false;
    const std::string_view name = xml.substr(at + 1, end - at - 1);
    return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos" ||
           (name.size() > 1 && name[0] == '#');
  };
  for (std::size_t i = 0; i < xml.size();) {
    if (xml[i] == '&') {
      if (!entity_ok(i)) return "bad entity at " + std::to_string(i);
      ++i;
      continue;
    }
    if (xml[i] != '<') {
      if (open.empty() && xml[i] != '\n' && xml[i] != ' ') return "text outside the root";
      ++i;
      continue;
    }
    if (xml.substr(i, 2) == "<?") {
      const std::size_t end = xml.find("?>", i);
      if (end == std::string_view::npos || had_root) return "bad declaration";
      i = end + 2;
      continue;
    }
    const bool closing = xml.substr(i, 2) == "</";
    std::size_t j = i + (closing ? 2 : 1);
    const std::size_t name_start = j;
    while (j < xml.size() && xml[j] != ' ' && xml[j] != '>' && xml[j] != '/') ++j;
    const std::string_view name = xml.substr(name_start, j - name_start);
    if (name.empty()) return "empty tag name at " + std::to_string(i);
    bool self_closing = false;
    for (;;) {  // attributes up to '>' or "/>"
      if (j >= xml.size()) return "tag not closed: " + std::string(name);
      if (xml[j] == '>') break;
      if (xml.substr(j, 2) == "/>") {
        self_closing = true;
        ++j;
        break;
      }
      if (xml[j] == '"') {
        const std::size_t end = xml.find('"', j + 1);
        if (end == std::string_view::npos) return "attribute not closed";
        for (std::size_t k = j + 1; k < end; ++k) {
          if (xml[k] == '<') return "'<' in an attribute";
          if (xml[k] == '&' && !entity_ok(k)) return "bad entity in an attribute";
        }
        j = end + 1;
        continue;
      }
      ++j;
    }
    i = j + 1;
    if (closing) {
      if (open.empty() || open.back() != name) return "mismatched </" + std::string(name) + ">";
      open.pop_back();
    } else if (!self_closing) {
      if (open.empty() && had_root) return "second root element";
      had_root = true;
      open.push_back(name);
    }
  }
  if (!had_root) return "no root element";
  if (!open.empty()) return "unclosed <" + std::string(open.back()) + ">";
  return "";
}

// A directory for report files, removed at the end of the test.
class HarnessProcessReports : public testing::Test {
 protected:
  void SetUp() override {
    auto temp = platform::temp_directory();
    ASSERT_TRUE(temp.has_value());
    dir_ = *temp / ("harness-process-" + std::to_string(platform::process_id()) + "-" +
                    testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The JUnit file holds one whole, well-formed document with exactly
  // `testcases` <testcase> elements.
  static void expect_complete_junit(const std::filesystem::path& path, std::size_t testcases) {
    const std::string xml = read(path);
    EXPECT_EQ(xml_structure_error(xml), "") << xml;
    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites ")) << xml;
    EXPECT_TRUE(xml.ends_with("  </testsuite>\n</testsuites>\n")) << xml;
    std::size_t count = 0;
    for (std::size_t at = xml.find("<testcase "); at != std::string::npos;
         at = xml.find("<testcase ", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, testcases) << xml;
  }

  std::filesystem::path dir_;
};

TEST_F(HarnessProcessReports, ExitMidRunFailsNamesTheRunningCasesAndCompletesTheJunit) {
  struct Ending {
    std::string name;
    std::string call;  // as the report names it
  };
  const Ending endings[] = {
      {"ends::exits_with_success", "exit()"},
      {"ends::exits_from_its_own_thread", "exit()"},
      {"ends::quick_exits_with_success", "quick_exit()"},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const std::filesystem::path junit = dir_ / "report.xml";
    const ChildResult child = run_demo({"--test-threads=1", "--junit", junit.string(), "--exact",
                                        "demo::fails_check", "demo::passes", ending.name});
    ASSERT_FALSE(child.hung);
    ASSERT_TRUE(child.exited) << "signal " << child.signal << "\n" << child.err;
    EXPECT_EQ(child.status, 101) << child.out << child.err;
    EXPECT_NE(child.out.find("test demo::passes ... ok\n"), std::string::npos) << child.out;
    EXPECT_NE(child.err.find("the process was ended by a call to " + ending.call +
                             " while running:\n    " + ending.name + "\n"),
              std::string::npos)
        << child.err;

    expect_complete_junit(junit, 3);
    const std::string xml = read(junit);
    EXPECT_NE(xml.find("tests=\"3\" failures=\"1\" errors=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testcase classname=\"demo\" name=\"passes\" time=\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<failure type=\"failure\" message=\"arithmetic is off\">"),
              std::string::npos)
        << xml;
    const std::string short_name = ending.name.substr(ending.name.rfind(':') + 1);
    EXPECT_NE(xml.find("name=\"" + short_name + "\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<error type=\"exit\" message=\"the process was ended by a call to " +
                       ending.call + " while the case was running\"/>"),
              std::string::npos)
        << xml;
  }
}

TEST_F(HarnessProcessReports, TimedOutCaseStillRunningAtTheExitIsListedOnce) {
  const std::filesystem::path junit = dir_ / "report.xml";
  const ChildResult child =
      run_demo({"--timeout", "0.3", "--test-threads=1", "--junit", junit.string(), "--exact",
                "demo::hangs", "ends::exits_with_success"});
  ASSERT_FALSE(child.hung);
  ASSERT_TRUE(child.exited) << "signal " << child.signal << "\n" << child.err;
  EXPECT_EQ(child.status, 101);
  expect_complete_junit(junit, 2);
  const std::string xml = read(junit);
  EXPECT_NE(xml.find("message=\"timed out after 300ms\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<error type=\"exit\""), std::string::npos) << xml;
}

TEST_F(HarnessProcessReports, CrashLeavesACompleteJunitWithTheRunningCaseAsAnError) {
  const std::filesystem::path junit = dir_ / "report.xml";
  const ChildResult child = run_demo({"--test-threads=1", "--junit", junit.string(), "--exact",
                                      "demo::fails_check", "demo::passes", "ends::crashes"});
  ASSERT_FALSE(child.hung);
  EXPECT_FALSE(child.exited) << "status " << child.status << "\n" << child.err;
  EXPECT_EQ(child.signal, SIGSEGV);
  expect_complete_junit(junit, 3);
  const std::string xml = read(junit);
  EXPECT_NE(xml.find("tests=\"3\" failures=\"1\" errors=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase classname=\"ends\" name=\"crashes\" time=\""), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<error type=\"crash\" message=\"the process crashed (signal " +
                     std::to_string(SIGSEGV) + ", SIGSEGV) while the case was running\"/>"),
            std::string::npos)
      << xml;
}

}  // namespace
