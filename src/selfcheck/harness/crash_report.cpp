#include "selfcheck/harness/crash_report.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "selfcheck/harness/color.hpp"
#include "selfcheck/harness/escape.hpp"
#include "selfcheck/harness/run_record.hpp"
#include "selfcheck/harness/runner.hpp"
#include "selfcheck/platform/crash.hpp"

namespace qev::harness::detail {

namespace {

// Lock-free, so the signal handler may read it.
std::atomic<bool> crash_color{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void write(std::string_view text) {
  selfcheck::platform::write_stderr_raw(text.data(), text.size());
}

void write_red_start() {
  if (crash_color.load(std::memory_order_relaxed)) write(kRed);
}

void write_red_end() {
  if (crash_color.load(std::memory_order_relaxed)) write(kReset);
}

void write_number(std::size_t value) {
  char digits[kNumberTextSize];
  selfcheck::platform::write_stderr_raw(digits, decimal_text(value, digits));
}

// The list under the headline: one indented name per line.
void write_running_names() {
  std::array<RunningCase, kRunningSlots> running;
  const std::size_t count = running_cases(running);
  for (std::size_t i = 0; i < count; ++i) {
    write("    ");
    write(running[i].c->name);
    write("\n");
  }
  const std::size_t untracked = untracked_running_cases();
  if (untracked > 0) {
    write("    and ");
    write_number(untracked);
    write(" more\n");
  }
  if (count == 0 && untracked == 0) write("    no case\n");
}

// A fixed-size text assembled without allocation.
class SmallText {
 public:
  void add(std::string_view part) {
    for (char c : part) {
      if (length_ < sizeof text_) text_[length_++] = c;
    }
  }
  void add_number(std::size_t value) {
    char digits[kNumberTextSize];
    add(std::string_view(digits, decimal_text(value, digits)));
  }
  std::string_view view() const { return {text_, length_}; }

 private:
  char text_[160];
  std::size_t length_ = 0;
};

}  // namespace

std::string_view signal_name(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return {};
  }
}

void set_crash_report_color(bool color) noexcept {
  crash_color.store(color, std::memory_order_relaxed);
}

void report_crash(int signal_number) {
  const std::size_t number = static_cast<std::size_t>(signal_number < 0 ? 0 : signal_number);
  const std::string_view name = signal_name(signal_number);
  SmallText what;  // "crashed (signal 11, SIGSEGV)"
  what.add("crashed (signal ");
  what.add_number(number);
  if (!name.empty()) {
    what.add(", ");
    what.add(name);
  }
  what.add(")");

  write("\n");
  write_red_start();
  write("the process ");
  write(what.view());
  write(" while running:");
  write_red_end();
  write("\n");
  write_running_names();

  SmallText error;
  error.add("the process ");
  error.add(what.view());
  error.add(" while the case was running");
  finish_junit_of_broken_run("crash", error.view());
}

void report_stop(std::string_view cause) {
  if (!run_in_progress()) return;
  write("\n");
  write_red_start();
  write("the run was stopped by ");
  write(cause);
  write(" while running:");
  write_red_end();
  write("\n");
  write_running_names();

  SmallText error;
  error.add("the run was stopped by ");
  error.add(cause);
  error.add(" before the case finished");
  finish_junit_of_broken_run("stopped", error.view());
}

void report_exit(selfcheck::platform::ExitKind kind) {
  if (!run_in_progress()) return;
  const std::string_view call =
      kind == selfcheck::platform::ExitKind::kQuickExit ? "quick_exit()" : "exit()";
  write("\n");
  write_red_start();
  write("the process was ended by a call to ");
  write(call);
  write(" while running:");
  write_red_end();
  write("\n");
  write_running_names();

  SmallText error;
  error.add("the process was ended by a call to ");
  error.add(call);
  error.add(" while the case was running");
  finish_junit_of_broken_run("exit", error.view());
  // Whatever status the caller asked for, the run did not complete.
  std::_Exit(kExitFailed);
}

}  // namespace qev::harness::detail
