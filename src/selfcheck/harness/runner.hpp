// The case runner: selects cases from a registry by name, runs them on worker
// threads (or, with --isolate, each in a child process of its own) and
// reports each one as it finishes, then a summary; with --repeat or
// --until-fail it does so again and ends with each case's count of runs.
//
// What the command line means, the exit status included, and what a run cut
// short by a crash or an exit() leaves behind is stated once, in the --help
// text (usage_text() in harness/options.hpp).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "selfcheck/harness/case.hpp"
#include "selfcheck/harness/environment.hpp"
#include "selfcheck/platform/console.hpp"

namespace qev::harness {

// The exit statuses --help describes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 101;
inline constexpr int kExitUsage = 2;

// What `out` and `err` of run() lead to, for --color auto. run_main fills it
// in from the console; streams of other callers count as files.
struct Terminals {
  selfcheck::platform::Terminal out = selfcheck::platform::Terminal::kNone;
  selfcheck::platform::Terminal err = selfcheck::platform::Terminal::kNone;
};

// Runs the harness over `cases` with the command-line arguments `args`
// (without the program name), writing the report to `out` and diagnostics to
// `err`. Returns the exit status. `program_name` appears in --help and names
// the JUnit test suite. With `about`, every report begins with the run's
// environment (see --help) and --version gives its versions; without, it
// has none and --version says "unknown".
//
// `cases` must stay valid until run() returns; a case thread left behind by a
// timeout works on its own copy. When a timed-out case never returns, run()
// still returns the status, leaving that thread detached (see
// stuck_case_threads()); the caller should then end the process with
// std::_Exit or std::quick_exit after flushing its output, since exit() would
// destroy static objects under the running thread.
int run(std::span<const Case> cases, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err, std::string_view program_name = "cases", Terminals terminals = {},
        const About* about = nullptr);

// The number of case threads abandoned after a timeout whose case has not
// returned yet, over the whole process.
std::size_t stuck_case_threads();

// The process entry's form: parses argv, installs the crash reporter, sets
// up the console for the run (selfcheck::platform::ConsoleSession: UTF-8 and escape
// sequences on a Windows console), runs on std::cout and std::cerr with
// `about`, and ends the process with the status, without waiting for any
// case thread that never returned.
[[noreturn]] void run_main(std::span<const Case> cases, int argc, char** argv,
                           const About& about = {});

}  // namespace qev::harness
