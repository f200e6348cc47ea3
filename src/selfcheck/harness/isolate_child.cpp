// The child side of --isolate: one case, its record in the result file.
#include <atomic>
#include <cstdlib>
#include <string>

#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/harness/crash_report.hpp"
#include "selfcheck/harness/escape.hpp"
#include "selfcheck/harness/isolate.hpp"
#include "selfcheck/harness/pool.hpp"
#include "selfcheck/harness/put.hpp"
#include "selfcheck/harness/runner.hpp"
#include "selfcheck/platform/crash.hpp"
#include "selfcheck/platform/raw_file.hpp"

namespace qev::harness::detail {

namespace {

// The result file, for the hooks; opened before the case starts.
selfcheck::platform::RawFile* g_result = nullptr;
// Set while the case runs: an exit() outside it is the child's own.
std::atomic<bool> g_case_running{false};

void write_record(std::string_view text) noexcept {
  if (g_result != nullptr) (void)g_result->write_all(text.data(), text.size());
}

void child_crash(int signal_number) {
  char digits[kNumberTextSize];
  const std::size_t number = static_cast<std::size_t>(signal_number < 0 ? 0 : signal_number);
  write_record("crash ");
  write_record(std::string_view(digits, decimal_text(number, digits)));
  write_record("\n");
  // The usual report to standard error, which the parent shows with the
  // failure.
  report_crash(signal_number);
}

void child_exit(selfcheck::platform::ExitKind kind) {
  if (!g_case_running.load()) return;
  write_record(kind == selfcheck::platform::ExitKind::kQuickExit ? "exit quick_exit()\n"
                                                                 : "exit exit()\n");
  std::_Exit(kExitFailed);
}

// Keeps the one result the pool reports.
class KeepResult : public Reporter {
 public:
  explicit KeepResult(std::optional<CaseResult>& result) : result_(result) {}
  void suite_started(std::size_t, std::optional<std::uint64_t>) override {}
  void case_started(std::string_view) override {}
  void case_finished(const CaseResult& result) override { result_ = result; }
  void case_retrying(std::string_view, const FailedTry&, std::size_t) override {}
  void case_running_long(std::string_view, std::chrono::nanoseconds) override {}
  void suite_finished(const RunSummary&) override {}

 private:
  std::optional<CaseResult>& result_;
};

// Points every variable that names the system temporary directory, on any
// target, at `dir`.
bool use_temp_directory(const std::string& dir) {
  for (std::string_view name : {"TMPDIR", "TMP", "TEMP"}) {
    if (!platform::set_env(name, dir)) return false;
  }
  return true;
}

}  // namespace

bool is_isolated_child(const std::vector<std::string>& args) {
  return args.size() == 3 && args[0] == kIsolatedChildOption;
}

int run_isolated_child(std::span<const Case> cases, const std::vector<std::string>& args,
                       std::ostream& err) {
  auto dir = platform::path_from_utf8(args[1]);
  if (!dir) {
    put(err, "error: the child's directory is not valid UTF-8\n");
    return kExitFailed;
  }
  auto opened = selfcheck::platform::RawFile::create(*dir / "result");
  if (!opened) {
    put(err, "error: cannot write the child's result: " + opened.error().message() + "\n");
    return kExitFailed;
  }
  selfcheck::platform::RawFile result = std::move(*opened);
  g_result = &result;
  const std::string temp = platform::path_to_utf8(*dir / "tmp").value_or(args[1]);
  const Case* found = nullptr;
  for (const Case& c : cases) {
    if (c.name == args[2]) found = &c;
  }
  std::string record;
  if (found == nullptr) {
    record = "failed\n0\n\nthe child process found no case named '" + args[2] + "'";
  } else if (!use_temp_directory(temp)) {
    record = "failed\n0\n\nthe child process could not set its temporary directory";
  } else {
    selfcheck::platform::install_crash_hook(&child_crash);
    selfcheck::platform::install_exit_hook(&child_exit);
    std::optional<CaseResult> outcome;
    KeepResult keep(outcome);
    g_case_running = true;
    (void)run_cases({*found}, PoolOptions{}, keep, err);
    g_case_running = false;
    if (!outcome) {
      record = "failed\n0\n\nthe child process ran the case but got no result";
    } else if (outcome->passed) {
      record = "ok\n";
    } else {
      const auto& where = outcome->where;
      record = concat({"failed\n", std::to_string(where ? where->line() : 0), "\n",
                       where ? where->file_name() : "", "\n", outcome->message});
    }
  }
  const bool written = result.write_all(record.data(), record.size()).has_value();
  g_result = nullptr;
  return result.close() && written ? kExitOk : kExitFailed;
}

}  // namespace qev::harness::detail
