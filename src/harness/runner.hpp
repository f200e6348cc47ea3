// The case runner: selects cases from a registry by name, runs them on worker
// threads and reports each one as it finishes, then a summary.
//
// Exit status: 0 when every selected case passed (also when none was
// selected), 101 when any failed or timed out, 2 on a command-line error.
//
// Options (see --help for the full text):
//   FILTER...            run cases whose name contains any FILTER
//   --exact              FILTERs must match whole names
//   --skip TEXT          skip cases whose name contains TEXT (repeatable)
//   --list               print the registered names, one per line, and exit
//   --test-threads N     worker threads (default: hardware threads)
//   --timeout SECONDS    per-case deadline; an overrunning case fails "timed out"
//   -q, --quiet          one character per case
//   --format pretty|terse|json
//   --junit PATH         also write a JUnit XML report to PATH
//   --shuffle            run in random order; --shuffle-seed N fixes the order
//   -h, --help
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "harness/case.hpp"

namespace harness {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 101;
inline constexpr int kExitUsage = 2;

// Runs the harness over `cases` with the command-line arguments `args`
// (without the program name), writing the report to `out` and diagnostics to
// `err`. Returns the exit status. When a timed-out case never returns, the
// status is still returned; the caller should end the process promptly
// (main() returning does so) rather than wait for that thread.
int run(std::span<const Case> cases, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err);

// The process entry's form: parses argv, installs the crash reporter, runs,
// and ends the process with the status, without waiting for any case thread
// that never returned.
[[noreturn]] void run_main(std::span<const Case> cases, int argc, char** argv);

}  // namespace harness
