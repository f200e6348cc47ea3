// A program with its own registry of cases that pass, fail, hang, crash and
// end the process, for tests that need the harness's behaviour as a whole
// process: the exit status, the crash report, the reports left behind when a
// case ends the process or the run is stopped, ending while a case never
// returns, and running each case in a child process of its own (--isolate).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "qev/platform/clock.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/harness/check.hpp"
#include "selfcheck/harness/runner.hpp"
#include "support/platform/special_files.hpp"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> partner_running{false};

void passes() {}

void fails_check() {
  CASE_CHECK_EQ(1 + 1, 3, "arithmetic is off");
}

// A name and a message in other scripts: they must reach a Windows console,
// a file or a pipe as the same UTF-8 text.
void fails_in_other_scripts() {
  CASE_CHECK_EQ(1, 2, "na\u00efve \u2713 \u043f\u0440\u043e\u0432\u0435\u0440\u043a\u0430");
}

void throws() {
  throw std::runtime_error("library gave up");
}

void slow() {
  std::this_thread::sleep_for(200ms);
}

// Never returns; only a --timeout (or the end of the process) stops it.
[[noreturn]] void hangs() {
  for (;;) std::this_thread::sleep_for(1h);
}

// A real invalid access rather than raise(SIGSEGV): Windows reports it as a
// structured exception, which raise() never produces.
// The pointer is read through volatile so that the compiler cannot see the
// null and replace the store with a trap instruction, and the store is
// volatile so that an optimiser cannot drop it as never read. The
// undefined-behaviour sanitizer would stop the process at the store before
// the fault happens, so it is told to leave this one function alone.
__attribute__((no_sanitize("undefined"))) void crash_now() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

void crashes() {
  crash_now();
}

// Runs alongside crash_with_partner, so that the crash report has two names.
void partner_sleeps() {
  partner_running = true;
  std::this_thread::sleep_for(60s);
}

void crash_with_partner() {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!partner_running && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  crash_now();
}

// Read through volatile so the compiler can neither see that the recursion
// never ends nor turn it into a loop.
volatile bool keep_recursing = true;

int recurse(int depth) {
  volatile char frame[200];
  frame[0] = static_cast<char>(depth);
  if (!keep_recursing) return 0;
  return recurse(depth + 1) + frame[0];
}

void overflows_stack() {
  (void)recurse(0);
}

void aborts() {
  std::abort();
}

// The ends:: cases end the whole process in the middle of the run; they sort
// after the demo:: ones, so a serial run reaches them last.

void exits_with_success() {
  std::exit(0);
}

#ifndef _WIN32
// The C runtime of the Windows build has no quick_exit.
void quick_exits_with_success() {
  std::quick_exit(0);
}
#endif

// Library code giving up on a thread of its own ends the process from there.
void exits_from_its_own_thread() {
  std::thread([] { std::exit(0); }).join();
}

void crashes_late() {
  crash_now();
}

// The file the environment variable `name` names; none when it is unset.
std::optional<std::filesystem::path> named_file(const char* name) {
  const std::optional<std::string> named = qev::platform::get_env(name);
  if (!named) return std::nullopt;
  return qev::platform::path_from_utf8(*named).value();
}

// Says it has started by making the file HARNESS_DEMO_STARTED names, then
// never returns: a test stops the run while it is running.
[[noreturn]] void waits_for_a_stop() {
  if (const auto started = named_file("HARNESS_DEMO_STARTED")) std::ofstream(*started) << "started";
  hangs();
}

// Plants a symbolic link at HARNESS_DEMO_LINK_AT (the report's name, cleared
// when the run started) to the file HARNESS_DEMO_LINK_TO, then crashes: the
// report the crash hook writes must replace the link, not write through it.
void plants_link_then_crashes() {
  const auto at = named_file("HARNESS_DEMO_LINK_AT");
  const auto to = named_file("HARNESS_DEMO_LINK_TO");
  CASE_CHECK(at && to, "HARNESS_DEMO_LINK_AT and HARNESS_DEMO_LINK_TO name no files");
  std::error_code ec;
  std::filesystem::create_symlink(*to, *at, ec);
  CASE_CHECK(!ec, "cannot plant the link: " + ec.message());
  crash_now();
}

// The iso:: cases are for --isolate, where each runs in a child of its own.

void prints_and_fails() {
  std::cout << "said on standard output" << std::endl;
  std::cerr << "said on standard error" << std::endl;
  CASE_CHECK(false, "failed after printing");
}

void prints_and_passes() {
  std::cout << "a passing case's chatter" << std::endl;
}

// More than the parent shows of a child's output (1 MiB).
void prints_a_lot() {
  const std::string line(1023, 'x');
  for (int i = 0; i < 2048; ++i) std::cout << line << '\n';
  std::cout.flush();
  CASE_CHECK(false, "failed after printing a lot");
}

// Makes a scratch directory, says where it is and which process it runs in,
// and never returns: only the child's end takes the directory away.
[[noreturn]] void scratch_then_hangs() {
  qev::case_guards::ScratchDir scratch;
  std::ofstream(scratch.path() / "left-behind") << "data";
  std::cout << "pid " << qev::platform::process_id() << "\nscratch "
            << qev::platform::path_to_utf8(scratch.path()).value_or("?") << "\nend" << std::endl;
  hangs();
}

// Fails on its third run in a process, passes before.
void fails_third_time() {
  static std::atomic<int> runs{0};
  CASE_CHECK(++runs != 3, "failed on run 3");
}

// The retry:: cases misbehave on their first try only, in process or in a
// child of its own (--isolate): the first try leaves the file that
// HARNESS_DEMO_TRIED names, and a later one finds it.
bool first_try() {
  const std::optional<std::string> named = qev::platform::get_env("HARNESS_DEMO_TRIED");
  CASE_CHECK(named.has_value(), "HARNESS_DEMO_TRIED names no file");
  const std::filesystem::path marker = qev::platform::path_from_utf8(*named).value();
  if (std::filesystem::exists(marker)) return false;
  std::ofstream(marker) << "tried";
  return true;
}

void fails_first_try() {
  CASE_CHECK(!first_try(), "failed on the first try");
}

void crashes_first_try() {
  if (first_try()) crash_now();
}

constexpr qev::harness::Case kCases[] = {
    {"demo::aborts", aborts},
    {"demo::caf\u00e9_\u65e5\u672c", fails_in_other_scripts},
    {"demo::crash_with_partner", crash_with_partner},
    {"demo::crashes", crashes},
    {"demo::fails_check", fails_check},
    {"demo::hangs", hangs},
    {"demo::overflows_stack", overflows_stack},
    {"demo::partner_sleeps", partner_sleeps},
    {"demo::passes", passes},
    {"demo::slow", slow},
    {"demo::throws", throws},
    {"iso::fails_third_time", fails_third_time},
    {"iso::prints_a_lot", prints_a_lot},
    {"iso::prints_and_fails", prints_and_fails},
    {"iso::prints_and_passes", prints_and_passes},
    {"iso::scratch_then_hangs", scratch_then_hangs},
    {"retry::crashes_first_try", crashes_first_try},
    {"retry::fails_first_try", fails_first_try},
    {"ends::crashes", crashes_late},
    {"ends::exits_from_its_own_thread", exits_from_its_own_thread},
    {"ends::exits_with_success", exits_with_success},
    {"ends::overflows_stack", overflows_stack},
    {"ends::plants_link_then_crashes", plants_link_then_crashes},
    {"ends::waits_for_a_stop", waits_for_a_stop},
#ifndef _WIN32
    {"ends::quick_exits_with_success", quick_exits_with_success},
#endif
};

}  // namespace

int main(int argc, char** argv) {
  // Every file the process writes stops at HARNESS_DEMO_FILE_LIMIT bytes, for
  // the tests of a report whose write is cut short.
  if (const std::optional<std::string> limit = qev::platform::get_env("HARNESS_DEMO_FILE_LIMIT")) {
    if (!qev::platform::limit_file_size(std::stoull(*limit))) return 3;
  }
  qev::harness::run_main(kCases, argc, argv, {"harness_demo", "0.0.0-demo", {}});
}
