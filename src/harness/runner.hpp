// The case runner: selects cases from a registry by name, runs them on worker
// threads and reports each one as it finishes, then a summary.
//
// Exit status: 0 when every selected case passed (also when none was
// selected), 101 when any failed or timed out or the JUnit report could not be
// completed, 2 on a command-line error (also a JUnit path that cannot be
// opened; no case runs then).
//
// A process that ends in the middle of a run still says so: a fatal signal
// names the running cases on standard error and dies by the signal; a call
// of exit() or quick_exit() from any thread names them too and ends the
// process with 101, whatever status was asked for. Either way the JUnit
// report, when asked for, holds a complete document: the finished cases with
// their results and the running ones as errors.
//
// Options (see --help for the full text):
//   FILTER...            run cases whose name contains any FILTER
//   --exact              FILTERs and --skip TEXTs must match whole names
//   --skip TEXT          skip cases whose name contains TEXT (repeatable)
//   --list               print the selected names, one per line, and exit
//   --test-threads N     worker threads (default: hardware threads)
//   --timeout SECONDS    per-case deadline; an overrunning case fails "timed out"
//   -q, --quiet          one character per case
//   --format pretty|terse|json
//   --junit PATH         also write a JUnit XML report to PATH (when the run ends)
//   --shuffle            run in random order; --shuffle-seed N fixes the order
//   -h, --help
#pragma once

#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harness/case.hpp"

namespace harness {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 101;
inline constexpr int kExitUsage = 2;

// Runs the harness over `cases` with the command-line arguments `args`
// (without the program name), writing the report to `out` and diagnostics to
// `err`. Returns the exit status. `program_name` appears in --help and names
// the JUnit test suite.
//
// `cases` must stay valid until run() returns; a case thread left behind by a
// timeout works on its own copy. When a timed-out case never returns, run()
// still returns the status, leaving that thread detached (see
// stuck_case_threads()); the caller should then end the process with
// std::_Exit or std::quick_exit after flushing its output, since exit() would
// destroy static objects under the running thread.
int run(std::span<const Case> cases, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err, std::string_view program_name = "cases");

// The number of case threads abandoned after a timeout whose case has not
// returned yet, over the whole process.
std::size_t stuck_case_threads();

// The process entry's form: parses argv, installs the crash reporter, runs on
// std::cout and std::cerr, and ends the process with the status, without
// waiting for any case thread that never returned.
[[noreturn]] void run_main(std::span<const Case> cases, int argc, char** argv);

}  // namespace harness
