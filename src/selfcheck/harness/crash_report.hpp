// Last words of a run cut short: the names of the cases running when the
// process dies of a fatal signal, is asked to stop (SIGTERM, SIGINT,
// Ctrl-C) or is ended by exit() in the middle of a run, and the JUnit
// report completed from the run's record (run_record.hpp).
#pragma once

#include <string_view>

#include "selfcheck/platform/crash.hpp"

namespace qev::harness::detail {

// "SIGSEGV", "SIGABRT", "SIGFPE" or "SIGILL"; empty for any other signal.
// Async-signal-safe.
std::string_view signal_name(int signal_number);

// Whether the headlines below are red: set by each run before it starts, from
// its colour decision for standard error. Off until then.
void set_crash_report_color(bool color) noexcept;

// The crash hook: writes "the process crashed (signal N) while running:" and
// the names of the running cases to standard error, then completes the JUnit
// report of a run in progress. Async-signal-safe.
void report_crash(int signal_number);

// The stop hook (SIGTERM, SIGINT, Ctrl-C, Ctrl-Break): when a run is in
// progress, writes "the run was stopped by CAUSE while running:" and the
// names of the running cases to standard error, then completes the JUnit
// report, each running case an <error> of type "stopped". Outside a run it
// does nothing. The process then ends as the request ends it
// (platform::install_stop_hook). Async-signal-safe.
void report_stop(std::string_view cause);

// The exit hook: when a run is in progress, writes "the process was ended by
// exit() while running:" and the names, completes the JUnit report and ends
// the process at once with the failure status. Outside a run it does nothing,
// and the exit goes on as usual.
void report_exit(selfcheck::platform::ExitKind kind);

}  // namespace qev::harness::detail
