#include "selfcheck/harness/runner.hpp"

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <thread>

#include "qev/platform/clock.hpp"
#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/staged_file.hpp"
#include "selfcheck/harness/color.hpp"
#include "selfcheck/harness/crash_report.hpp"
#include "selfcheck/harness/environment.hpp"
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
#include "selfcheck/platform/raw_file.hpp"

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
  void case_retrying(std::string_view name, const FailedTry& failed,
                     std::size_t failed_try) override {
    inner_.case_retrying(name, failed, failed_try);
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

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int usage_error(std::ostream& err, std::string_view message) {
  detail::put(err, detail::concat({"error: ", message, " (see --help)\n"}));
  return kExitUsage;
}

int list_cases(std::ostream& out, const std::vector<Case>& selected) {
  std::string names;
  for (const Case& c : selected) (names += c.name) += '\n';
  detail::put(out, names);
  out.flush();
  return kExitOk;
}

void warn_if_nothing_selected(std::ostream& err, const detail::Options& options,
                              const std::vector<Case>& selected) {
  if (!selected.empty()) return;
  const bool filtered = !options.filters.empty() || !options.skips.empty();
  detail::put(err,
              filtered ? "warning: the filters select no case\n" : "warning: there is no case\n");
}

// Where the JUnit report goes (see detail::JunitTarget); target() points into
// this object, which therefore stays where it was made.
struct JunitOutput {
  selfcheck::platform::RawFile held;
  std::filesystem::path file;
  std::filesystem::path staging;
  detail::JunitTarget target;
};

// Opened before any case runs, so that a path that cannot be written is a
// usage error. What stands at the path decides where the report goes:
//   - a device or a pipe, named directly or through symbolic links
//     (/dev/stdout, /dev/null, a link to either): held open and written;
//   - a link that leads to the very file this process's standard output or
//     error goes to (/dev/stdout with the output sent to a file): written
//     through that stream, after what it holds;
//   - nothing, a regular file, or a link to another regular file: the report
//     is made as a new file only when the document is complete (or by the
//     crash and exit hooks), under a sibling name, and renamed over the
//     path, so the path never holds an empty, stale or half-written report
//     and a link there is replaced, never written through. A file or link
//     already there is removed now;
//   - a directory, a socket or any other special file that does not open
//     for writing, or a link that leads to nothing that can be opened for
//     writing (nothing at all, a directory, a socket): refused, since a
//     report is a file (a socket is no place to write one by name), following
//     the link would make a file elsewhere, and neither is ours to remove.
// Nothing is emptied or written before the document is. The error is the
// usage message.
std::expected<void, std::string> open_junit(const std::string& path, JunitOutput& output) {
  auto named = platform::path_from_utf8(path);
  if (!named) return std::unexpected("the JUnit report path is not valid UTF-8");
  output.file = std::move(*named);
  const auto refused = [&](const std::string& why) {
    return std::unexpected("cannot open the JUnit report '" + path + "' for writing: " + why);
  };
  const auto kind = platform::entry_kind(output.file);
  if (!kind) return refused(kind.error().message());
  if (*kind == platform::EntryKind::directory)
    return refused(std::make_error_code(std::errc::is_a_directory).message());
  // Opened as it is, without creating or emptying anything, to see what it
  // is: Windows names its devices (NUL, CON) in every directory, though no
  // entry is there.
  {
    auto opened = selfcheck::platform::RawFile::open_existing(output.file);
    if (opened) {
      if (!opened->is_regular_file()) {
        output.held = std::move(*opened);
      } else if (*kind == platform::EntryKind::link) {
        output.held = opened->same_standard_stream();
      }
      if (output.held.is_open()) {
        output.target.held = &output.held;
        return {};
      }
      // A regular file, or a link to some other one: replaced below, never
      // written.
    } else if (*kind == platform::EntryKind::other) {
      return refused("a special file that does not open for writing, such as a socket (" +
                     opened.error().message() + ")");
    } else if (*kind == platform::EntryKind::link) {
      // A link to a regular file this process may not write is replaced
      // all the same; to anything else, refused.
      std::error_code ec;
      if (!std::filesystem::is_regular_file(std::filesystem::status(output.file, ec)))
        return refused("a symbolic link to nothing that can be written (" +
                       opened.error().message() + ")");
    }
  }
  // The report will be made beside its name: try that now.
  output.staging = platform::unique_sibling(output.file);
  auto probe = platform::StagedFile::create(output.staging);
  if (!probe) return refused(probe.error().message());
  probe->discard();
  if (*kind != platform::EntryKind::absent) (void)platform::remove_entry(output.file);
  output.target.path = &output.file;
  output.target.staging = &output.staging;
  return {};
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

// How the cases run: on worker threads of this process, or with --isolate
// each in a child process. Stays where it was made: the pool's executor
// refers to the isolated runner.
struct Execution {
  std::optional<detail::IsolatedRunner> isolated;
  detail::PoolOptions pool;
};

void set_up_execution(const detail::Options& options, Execution& execution) {
  execution.pool.threads = options.test_threads.value_or(default_threads());
  execution.pool.timeout = options.timeout;
  execution.pool.long_running_notice = detail::long_running_notice();
  execution.pool.retries = options.retries;
  if (!options.isolate) return;
  // The child is killed at the deadline; no worker is ever abandoned.
  execution.isolated.emplace(options.timeout);
  execution.pool.timeout = std::nullopt;
  execution.pool.execute = [&isolated = execution.isolated](const Case& c, CaseRunId run) {
    return isolated->run(c, run);
  };
}

// The shuffle seed of each repetition: the given one, then a fixed sequence
// from it; or fresh ones. None without --shuffle.
class Seeds {
 public:
  explicit Seeds(const detail::Options& options) : options_(options) {
    if (options.shuffle) next_ = options.shuffle_seed.value_or(detail::fresh_seed());
  }

  std::optional<std::uint64_t> first() const { return next_; }

  std::optional<std::uint64_t> take() {
    const std::optional<std::uint64_t> seed = next_;
    if (seed) {
      next_ = options_.shuffle_seed ? detail::next_repetition_seed(*seed) : detail::fresh_seed();
    }
    return seed;
  }

 private:
  const detail::Options& options_;
  std::optional<std::uint64_t> next_;
};

// What stays the same across the repetitions of a run.
struct Session {
  const detail::Options& options;
  std::ostream& out;
  std::ostream& err;
  std::string_view program_name;
  detail::ReportStyle style;
  detail::PoolOptions pool;
  detail::JunitTarget junit;
  std::string junit_properties;
  std::size_t filtered_out = 0;
};

struct Repetition {
  std::vector<detail::CaseResult> results;
  detail::RunSummary summary;
};

// Runs `order` once, reporting each case and the summary, and keeps the
// finished cases in `record`.
Repetition run_repetition(const Session& session, std::vector<Case> order,
                          std::optional<std::uint64_t> seed, detail::RunRecord& record) {
  const auto reporter = detail::make_reporter(session.options.format, session.out, session.style);
  detail::RecordingReporter recording(*reporter, record);
  recording.suite_started(order.size(), seed);
  const auto start = std::chrono::steady_clock::now();
  Repetition repetition;
  repetition.results = detail::run_cases(std::move(order), session.pool, recording, session.err);
  repetition.summary.filtered_out = session.filtered_out;
  repetition.summary.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  for (const detail::CaseResult& result : repetition.results) {
    ++(result.flaky()  ? repetition.summary.flaky
       : result.passed ? repetition.summary.passed
                       : repetition.summary.failed);
  }
  recording.suite_finished(repetition.summary);
  return repetition;
}

// Every repetition's results, for the one JUnit document.
struct JunitResults {
  std::vector<detail::CaseResult> results;
  std::chrono::nanoseconds elapsed{0};
};

// Writes the document covering every repetition, unless a crash or exit()
// has claimed the file from `record`. False when it could not be written.
bool finish_junit(const Session& session, detail::RunRecord& record, const JunitResults& all) {
  if (!record.claim_junit()) return true;
  const std::string document = detail::junit_document(
      session.program_name, session.junit_properties, all.results, all.elapsed);
  if (write_junit(session.junit, document)) return true;
  detail::put(session.err,
              "error: could not write the JUnit report '" + *session.options.junit_path + "'\n");
  return false;
}

// Runs the selection as many times as asked (0: until a failure, without a
// limit) and returns the exit status.
int run_repetitions(const Session& session, const std::vector<Case>& selected, Seeds& seeds,
                    std::size_t repetitions) {
  const detail::Options& options = session.options;
  const bool repeating = repetitions != 1;
  detail::RepeatTally tally(selected);
  JunitResults junit;
  bool any_failed = false;
  bool junit_failed = false;
  std::size_t done = 0;
  for (bool last = false; !last;) {
    ++done;
    std::vector<Case> order = selected;
    const std::optional<std::uint64_t> seed = seeds.take();
    if (seed) detail::shuffle_cases(order, *seed);
    if (repeating) detail::report_repetition(session.out, options.format, done, repetitions);

    detail::RunRecord record(order.size(), session.program_name, session.junit_properties,
                             session.junit);
    const detail::ArmedRun armed(record);
    Repetition repetition = run_repetition(session, std::move(order), seed, record);
    for (const detail::CaseResult& result : repetition.results) tally.add(result);
    any_failed = any_failed || repetition.summary.failed > 0;
    last = (repetitions != 0 && done == repetitions) ||
           (options.until_fail && repetition.summary.failed > 0);
    if (!options.junit_path) continue;
    std::move(repetition.results.begin(), repetition.results.end(),
              std::back_inserter(junit.results));
    junit.elapsed += repetition.summary.elapsed;
    if (last) junit_failed = !finish_junit(session, record, junit);
  }
  if (repeating) detail::report_tally(session.out, options.format, tally, done);
  return any_failed || junit_failed ? kExitFailed : kExitOk;
}

}  // namespace

int run(std::span<const Case> cases, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err, std::string_view program_name, Terminals terminals, const About* about) {
  // A child started by --isolate runs one case and reports to its parent.
  if (detail::is_isolated_child(args)) return detail::run_isolated_child(cases, args, err);
  auto parsed = detail::parse_options(args);
  if (!parsed) return usage_error(err, parsed.error());
  const detail::Options& options = *parsed;
  if (options.help) {
    detail::put(out, detail::usage_text(program_name));
    return kExitOk;
  }
  if (options.version) {
    detail::put(out, detail::version_line(about ? *about : About{}, program_name) + "\n");
    return kExitOk;
  }

  const std::vector<Case> selected = detail::select_cases(cases, options);
  warn_if_nothing_selected(err, options, selected);
  if (options.list) return list_cases(out, selected);

  JunitOutput junit;
  if (options.junit_path) {
    if (auto opened = open_junit(*options.junit_path, junit); !opened)
      return usage_error(err, opened.error());
  }
  Execution execution;
  set_up_execution(options, execution);

  const detail::ColorEnv color_env = detail::read_color_env();
  const bool out_color = options.format != detail::Format::kJson &&
                         detail::use_color(options.color, terminals.out, color_env);
  detail::set_crash_report_color(detail::use_color(options.color, terminals.err, color_env));

  Seeds seeds(options);
  Session session{options,
                  out,
                  err,
                  program_name,
                  {options.report_time, out_color, options.retries},
                  execution.pool,
                  junit.target,
                  {},
                  cases.size() - selected.size()};
  if (about != nullptr) {
    const detail::RunEnvironment environment =
        detail::gather_environment(*about, program_name, execution.pool.threads, seeds.first());
    detail::report_environment(out, options.format, environment);
    session.junit_properties =
        detail::junit_properties(detail::environment_properties(environment));
  }
  // Installed before the run is armed, so that no exit() from a case can
  // slip between the two.
  selfcheck::platform::install_exit_hook(&detail::report_exit);
  // A selection of no case cannot fail, so it runs once.
  const std::size_t repetitions =
      selected.empty() ? 1 : options.repeat.value_or(options.until_fail ? 0 : 1);
  return run_repetitions(session, selected, seeds, repetitions);
}

std::size_t stuck_case_threads() {
  return detail::stuck_threads.load(std::memory_order_relaxed);
}

void run_main(std::span<const Case> cases, int argc, char** argv, const About& about) {
  // UTF-8 on every target (Windows hands main its arguments in the ANSI code
  // page); the narrow form only when the wide one does not convert.
  auto utf8 = selfcheck::platform::utf8_arguments(argc, argv);
  const std::vector<std::string> args =
      utf8 ? std::move(*utf8) : std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string_view program = argc > 0 ? base_name(argv[0]) : std::string_view("cases");
  selfcheck::platform::install_crash_hook(&detail::report_crash);
  selfcheck::platform::install_stop_hook(&detail::report_stop);
  int status = kExitOk;
  {
    const selfcheck::platform::ConsoleSession console;
    status = run(cases, args, std::cout, std::cerr, program,
                 {console.terminal(selfcheck::platform::StdStream::kOut),
                  console.terminal(selfcheck::platform::StdStream::kErr)},
                 &about);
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
