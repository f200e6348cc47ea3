/*
 * Drives a whole run, from arguments to exit status. run parses the options, selects and perhaps
 * shuffles the cases, hands them to the pool with a reporter, then totals the results and writes
 * the JUnit file. It returns a status instead of exiting, so it can be called from within a
 * program; run_main wraps it as a process entry and chooses how to end the process.
 */
#include "harness/runner.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "harness/crash_report.hpp"
#include "harness/junit.hpp"
#include "harness/options.hpp"
#include "harness/pool.hpp"
#include "harness/report.hpp"
#include "harness/select.hpp"
#include "platform/crash.hpp"

namespace harness {

namespace {

// hardware_concurrency may return 0 when the count is unknown, but at least one worker is needed.
unsigned default_threads() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

// Cuts after the last slash of either kind: "/usr/bin/tests" gives "tests". The result views the
// given path and owns nothing.
std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

int run(std::span<const Case> cases, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err, std::string_view program_name) {
  auto parsed = detail::parse_options(args);
  if (!parsed) {
    err << "error: " << parsed.error() << " (see --help)\n";
    return kExitUsage;
  }
  const detail::Options& options = *parsed;
  if (options.help) {
    out << detail::usage_text(program_name);
    return kExitOk;
  }

  std::vector<Case> selected = detail::select_cases(cases, options);
  // An empty selection is only a warning and the run still ends with status 0. It goes to err, so
  // the output of --list holds nothing but names.
  if (selected.empty()) {
    const bool filtered = !options.filters.empty() || !options.skips.empty();
    err << (filtered ? "warning: the filters select no case\n" : "warning: there is no case\n");
  }
  // Listing returns before the JUnit file is opened, so it never truncates an existing report.
  if (options.list) {
    for (const Case& c : selected) out << c.name << '\n';
    out.flush();
    return kExitOk;
  }

  std::ofstream junit;
  // Opened before the first case starts, so a bad path costs no test time. Binary mode keeps
  // newlines untranslated.
  if (options.junit_path) {
    junit.open(*options.junit_path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!junit) {
      err << "error: cannot open the JUnit report '" << *options.junit_path
          << "' for writing (see --help)\n";
      return kExitUsage;
    }
  }

  std::optional<std::uint64_t> seed;
  if (options.shuffle) {
    // The seed is kept even when freshly drawn, because the reporter prints it.
    seed = options.shuffle_seed ? *options.shuffle_seed : detail::fresh_seed();
    detail::shuffle_cases(selected, *seed);
  }

  const auto reporter = detail::make_reporter(options.format, out);
  // The sizes must be read before selected is moved into run_cases below.
  const std::size_t filtered_out = cases.size() - selected.size();
  reporter->suite_started(selected.size(), seed);
  const auto start = std::chrono::steady_clock::now();
  const detail::PoolOptions pool_options{options.test_threads.value_or(default_threads()),
                                         options.timeout};
  const std::vector<detail::CaseResult> results =
      detail::run_cases(std::move(selected), pool_options, *reporter, err);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);

  detail::RunSummary summary{0, 0, filtered_out, elapsed};
  for (const detail::CaseResult& result : results)
    ++(result.passed ? summary.passed : summary.failed);
  reporter->suite_finished(summary);

  int status = summary.failed == 0 ? kExitOk : kExitFailed;
  if (junit.is_open()) {
    detail::write_junit(junit, program_name, results, elapsed);
    // Closing flushes the last buffered bytes. Stream errors persist, so the one test after it
    // also catches a failure during write_junit, and turns an otherwise passing run into 101.
    junit.close();
    if (!junit) {
      err << "error: could not write the JUnit report '" << *options.junit_path << "'\n";
      status = kExitFailed;
    }
  }
  return status;
}

std::size_t stuck_case_threads() {
  // Relaxed order is enough for reading a bare count; it does not make other data written by those
  // threads visible.
  return detail::stuck_threads.load(std::memory_order_relaxed);
}

void run_main(std::span<const Case> cases, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const std::string_view program = argc > 0 ? base_name(argv[0]) : std::string_view("cases");
  // Installed before run so that a crash in any case is covered.
  platform::install_crash_hook(&detail::report_crash);
  const int status = run(cases, args, std::cout, std::cerr, program);
  // std::_Exit flushes no buffers, so C++ and C output must be pushed out before the choice below.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // A case thread still running would race with the destruction of static
  // objects in exit(); leave without running them.
  if (stuck_case_threads() > 0) std::_Exit(status);
  std::exit(status);
}

}  // namespace harness
