#include "selfcheck/harness/runner.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "qev/platform/clock.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/raw_file.hpp"
#include "qev/platform/internal/staged_file.hpp"
#include "selfcheck/harness/color.hpp"
#include "selfcheck/harness/crash_report.hpp"
#include "selfcheck/harness/isolate.hpp"
#include "selfcheck/harness/junit.hpp"
#include "selfcheck/harness/options.hpp"
#include "selfcheck/harness/pool.hpp"
#include "selfcheck/harness/put.hpp"
#include "selfcheck/harness/repeat.hpp"
#include "selfcheck/harness/report.hpp"
#include "selfcheck/harness/run_record.hpp"
#include "selfcheck/harness/select.hpp"
#include "selfcheck/platform/crash.hpp"
#include "selfcheck/platform/process.hpp"

namespace qev::harness {

namespace detail {
namespace {

// Passes every event on, and keeps each finished case in the run's record.
class RecordingReporter : public Reporter {
 public:
  RecordingReporter(Reporter& inner, RunRecord& record) : inner_(inner), record_(record) {}

  void suite_started(std::size_t case_count, std::optional<std::uint64_t> seed) override {
    inner_.suite_started(case_count, seed);
  }
  void case_started(std::string_view name) override { inner_.case_started(name); }
  void case_finished(const CaseResult& result) override {
    record_.case_finished(result);
    inner_.case_finished(result);
  }
  void case_running_long(std::string_view name, std::chrono::nanoseconds running) override {
    inner_.case_running_long(name, running);
  }
  void suite_finished(const RunSummary& summary) override { inner_.suite_finished(summary); }

 private:
  Reporter& inner_;
  RunRecord& record_;
};

}  // namespace
}  // namespace detail

namespace {

unsigned default_threads() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

// Writes the finished report. A regular file is written beside its final
// name and renamed over it, so that a process killed meanwhile leaves no
// half document at the path.
bool write_junit(const detail::JunitTarget& target, const std::string& document) {
  if (target.held != nullptr) {
    const bool written = target.held->write_all(document.data(), document.size()).has_value();
    return target.held->close() && written;
  }
  // The temporary name is made afresh: something planted there beforehand
  // (a link to another file) is replaced, never written through.
  auto file = platform::StagedFile::create(platform::unique_sibling(*target.path));
  if (!file) return false;
  if (!file->write(document) || !file->commit(*target.path)) {
    file->discard();
    return false;
  }
  return true;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

int run(std::span<const Case> cases, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err, std::string_view program_name, Terminals terminals) {
  using detail::put;
  // A child started by --isolate runs one case and reports to its parent.
  if (detail::is_isolated_child(args)) return detail::run_isolated_child(cases, args, err);
  auto parsed = detail::parse_options(args);
  if (!parsed) {
    put(err, "error: " + parsed.error() + " (see --help)\n");
    return kExitUsage;
  }
  const detail::Options& options = *parsed;
  if (options.help) {
    put(out, detail::usage_text(program_name));
    return kExitOk;
  }

  std::vector<Case> selected = detail::select_cases(cases, options);
  if (selected.empty()) {
    const bool filtered = !options.filters.empty() || !options.skips.empty();
    put(err, filtered ? "warning: the filters select no case\n" : "warning: there is no case\n");
  }
  if (options.list) {
    std::string names;
    for (const Case& c : selected) (names += c.name) += '\n';
    put(out, names);
    out.flush();
    return kExitOk;
  }

  // Opened before any case runs, so that a path that cannot be written is a
  // usage error. A regular file is then removed again and made only when the
  // document is complete (or by the crash and exit hooks), so the path never
  // holds an empty, stale or half-written report; a device or a pipe is kept
  // open instead.
  platform::RawFile held_junit;
  std::filesystem::path junit_file;
  detail::JunitTarget junit_target;
  if (options.junit_path) {
    auto named = platform::path_from_utf8(*options.junit_path);
    if (!named) {
      put(err, "error: the JUnit report path is not valid UTF-8 (see --help)\n");
      return kExitUsage;
    }
    junit_file = std::move(*named);
    auto opened = platform::RawFile::create(junit_file);
    if (!opened) {
      put(err, "error: cannot open the JUnit report '" + *options.junit_path +
                   "' for writing: " + opened.error().message() + " (see --help)\n");
      return kExitUsage;
    }
    std::error_code ec;
    if (opened->is_regular_file() &&
        std::filesystem::is_regular_file(std::filesystem::symlink_status(junit_file, ec))) {
      (void)opened->close();
      std::filesystem::remove(junit_file, ec);
      junit_target.path = &junit_file;
    } else {
      held_junit = std::move(*opened);
      junit_target.held = &held_junit;
    }
  }

  // Repetitions: 1 unless asked; 0 means until a failure, without a limit.
  // A selection of no case cannot fail, so it runs once.
  const std::size_t repetitions =
      selected.empty() ? 1 : options.repeat.value_or(options.until_fail ? 0 : 1);
  const bool repeating = repetitions != 1;

  std::optional<detail::IsolatedRunner> isolated;
  detail::PoolOptions pool_options{options.test_threads.value_or(default_threads()),
                                   options.timeout,
                                   detail::long_running_notice(),
                                   {}};
  if (options.isolate) {
    // The child is killed at the deadline; no worker is ever abandoned.
    isolated.emplace(options.timeout);
    pool_options.timeout = std::nullopt;
    pool_options.execute = [&isolated](const Case& c, CaseRunId run) {
      return isolated->run(c, run);
    };
  }

  const detail::ColorEnv color_env = detail::read_color_env();
  const bool out_color = options.format != detail::Format::kJson &&
                         detail::use_color(options.color, terminals.out, color_env);
  detail::set_crash_report_color(detail::use_color(options.color, terminals.err, color_env));
  // Installed before the run is armed, so that no exit() from a case can
  // slip between the two.
  platform::install_exit_hook(&detail::report_exit);
  const std::size_t filtered_out = cases.size() - selected.size();
  detail::RepeatTally tally(selected);
  std::vector<detail::CaseResult> all_results;  // every run, for the JUnit report
  std::chrono::nanoseconds total_elapsed{0};
  std::optional<std::uint64_t> seed;
  bool any_failed = false;
  bool junit_failed = false;
  std::size_t done = 0;
  while (repetitions == 0 || done < repetitions) {
    ++done;
    std::vector<Case> order = selected;
    if (options.shuffle) {
      if (!seed) {
        seed = options.shuffle_seed ? *options.shuffle_seed : detail::fresh_seed();
      } else {
        seed = options.shuffle_seed ? detail::next_repetition_seed(*seed) : detail::fresh_seed();
      }
      detail::shuffle_cases(order, *seed);
    }
    if (repeating) detail::report_repetition(out, options.format, done, repetitions);

    const auto reporter =
        detail::make_reporter(options.format, out, options.report_time, out_color);
    detail::RunRecord record(order.size(), program_name, junit_target);
    detail::RecordingReporter recording(*reporter, record);
    const detail::ArmedRun armed(record);

    recording.suite_started(order.size(), seed);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<detail::CaseResult> results =
        detail::run_cases(std::move(order), pool_options, recording, err);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);

    detail::RunSummary summary{0, 0, filtered_out, elapsed};
    for (const detail::CaseResult& result : results) {
      ++(result.passed ? summary.passed : summary.failed);
      tally.add(result);
    }
    recording.suite_finished(summary);
    any_failed = any_failed || summary.failed > 0;
    const bool last =
        (repetitions != 0 && done == repetitions) || (options.until_fail && summary.failed > 0);
    if (options.junit_path) {
      all_results.insert(all_results.end(), results.begin(), results.end());
      total_elapsed += elapsed;
    }
    // The document covers every repetition; it is written by the last
    // one's record, which a crash or exit() until then would have claimed.
    if (last && record.claim_junit()) {
      const std::string document = detail::junit_document(program_name, all_results, total_elapsed);
      if (!write_junit(junit_target, document)) {
        put(err, "error: could not write the JUnit report '" + *options.junit_path + "'\n");
        junit_failed = true;
      }
    }
    if (last) break;
  }
  if (repeating) detail::report_tally(out, options.format, tally, done);
  return any_failed || junit_failed ? kExitFailed : kExitOk;
}

std::size_t stuck_case_threads() {
  return detail::stuck_threads.load(std::memory_order_relaxed);
}

void run_main(std::span<const Case> cases, int argc, char** argv) {
  // UTF-8 on every target (Windows hands main its arguments in the ANSI code
  // page); the narrow form only when the wide one does not convert.
  auto utf8 = platform::utf8_arguments(argc, argv);
  const std::vector<std::string> args =
      utf8 ? std::move(*utf8) : std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string_view program = argc > 0 ? base_name(argv[0]) : std::string_view("cases");
  platform::install_crash_hook(&detail::report_crash);
  int status = kExitOk;
  {
    const platform::ConsoleSession console;
    status = run(
        cases, args, std::cout, std::cerr, program,
        {console.terminal(platform::StdStream::kOut), console.terminal(platform::StdStream::kErr)});
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }
  // A case thread still running would race with the destruction of static
  // objects in exit(); leave without running them.
  if (stuck_case_threads() > 0) std::_Exit(status);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): every case thread has finished.
  std::exit(status);
}

}  // namespace qev::harness
