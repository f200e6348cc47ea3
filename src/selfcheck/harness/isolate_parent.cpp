// The parent side of --isolate: a child process per case, and its outcome.
#include <atomic>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "qev/platform/clock.hpp"
#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/read.hpp"
#include "selfcheck/harness/check.hpp"
#include "selfcheck/harness/crash_report.hpp"
#include "selfcheck/harness/isolate.hpp"
#include "selfcheck/harness/put.hpp"
#include "selfcheck/harness/random_text.hpp"
#include "selfcheck/harness/runner.hpp"
#include "selfcheck/platform/crash.hpp"
#include "selfcheck/platform/process.hpp"
#include "selfcheck/platform/temp_dir.hpp"

namespace qev::harness::detail {

namespace {

// A result record is the message of one case; this is far more than any
// message, and keeps a runaway child from filling the parent's memory.
constexpr std::size_t kMaxRecord = std::size_t{4} * 1024 * 1024;

// The first `max` bytes of the file at `path`, with "\r\n" made "\n" (a
// Windows child writes its text streams with "\r\n"), and a note of how much
// was cut off. The file is the child's, in a directory only this run uses.
std::string read_output(const std::filesystem::path& path, std::size_t max) {
  if (platform::entry_kind(path) != platform::EntryKind::regular) return {};
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  std::ifstream in(path, std::ios::binary);
  std::string raw(static_cast<std::size_t>(std::min<std::uintmax_t>(size, max)), '\0');
  in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  raw.resize(static_cast<std::size_t>(in.gcount()));
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  if (size > max) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += concat(
        {"[output cut off after ", std::to_string(max), " of ", std::to_string(size), " bytes]"});
  }
  // The message is printed with a line end of its own; blank lines around
  // the output only push it apart from the cause.
  const std::size_t first = text.find_first_not_of('\n');
  const std::size_t last = text.find_last_not_of('\n');
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::string_view take_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// "crashed (signal 11, SIGSEGV)" as the crash report says it.
std::string signal_text(std::uint32_t signal_number) {
  const std::string_view name = signal_name(static_cast<int>(signal_number));
  return concat(
      {"crashed (signal ", std::to_string(signal_number), name.empty() ? "" : ", ", name, ")"});
}

// The outcome told by the record and by how the process ended. A complete
// "ok" or "failed" record of a child that exited normally stands; otherwise
// the hooks' record, or else the process's end, names the cause.
CaseOutcome judge(std::string_view record, const selfcheck::platform::ProcessExit& end) {
  using Kind = selfcheck::platform::ProcessExit::Kind;
  CaseOutcome outcome;
  std::string_view rest = record;
  const std::string_view first = take_line(rest);
  if (end.exited_with(kExitOk) && first == "ok") return outcome;
  outcome.passed = false;
  if (end.exited_with(kExitOk) && first == "failed") {
    const std::string_view line_text = take_line(rest);
    const std::string_view file = take_line(rest);
    std::uint_least32_t line = 0;
    std::from_chars(line_text.data(), line_text.data() + line_text.size(), line);
    if (line != 0) outcome.where = CheckPlace(std::string(file), line);
    outcome.message = std::string(rest);
    return outcome;
  }
  // A structured exception is named by its code; what the hook was handed
  // for it is only the nearest POSIX signal.
  if (end.kind == Kind::kException) {
    std::ostringstream code;
    code << std::hex << std::uppercase << end.code;
    const std::string_view name = selfcheck::platform::exception_name(end.code);
    outcome.message = concat({"the child process crashed (exception 0x", code.str(),
                              name.empty() ? "" : ", ", name, ")"});
  } else if (end.kind == Kind::kSignal && end.code != 0) {
    outcome.message = "the child process " + signal_text(end.code);
  } else if (first.starts_with("crash ")) {
    std::uint32_t number = 0;
    std::from_chars(first.data() + 6, first.data() + first.size(), number);
    outcome.message = "the child process " + signal_text(number);
  } else if (first.starts_with("exit ")) {
    outcome.message = concat({"the child process was ended by a call to ", first.substr(5),
                              " while the case was running"});
  } else if (end.kind == Kind::kKilled) {
    outcome.message = "the child process was killed";
  } else {
    outcome.message = "the child process " + end.describe() + " without giving a result";
  }
  return outcome;
}

}  // namespace

IsolatedRunner::IsolatedRunner(std::optional<std::chrono::nanoseconds> timeout)
    : timeout_(timeout) {
  auto exe = selfcheck::platform::current_executable();
  if (!exe) {
    setup_error_ = "cannot find this program's executable: " + exe.error().message();
    return;
  }
  executable_ = std::move(*exe);
  auto temp = selfcheck::platform::temp_directory();
  if (!temp) {
    setup_error_ = "cannot use " + selfcheck::platform::diagnostic(temp.error());
    return;
  }
  // A fresh name: a directory that already exists is never used.
  std::error_code ec;
  for (int attempt = 0; attempt < 16 && !base_; ++attempt) {
    std::filesystem::path candidate =
        *temp /
        concat({"qev-isolate-", std::to_string(platform::process_id()), "-", random_text()});
    if (std::filesystem::create_directory(candidate, ec)) base_ = std::move(candidate);
  }
  if (!base_) {
    setup_error_ = "cannot make a directory for the child processes under " +
                   platform::path_to_display(*temp) + ": " + ec.message();
  }
}

IsolatedRunner::~IsolatedRunner() {
  if (!base_) return;
  std::error_code ignored;
  std::filesystem::remove_all(*base_, ignored);
}

CaseOutcome IsolatedRunner::run(const Case& c, CaseRunId run) noexcept {
  try {
    return run_child(c, run);
  } catch (const std::exception& error) {
    return {false, std::string("could not run the case in a child process: ") + error.what(), {}};
  } catch (...) {
    return {false, "could not run the case in a child process", {}};
  }
}

CaseOutcome IsolatedRunner::run_child(const Case& c, CaseRunId run) {
  if (!setup_error_.empty()) return {false, setup_error_, {}};
  const std::filesystem::path dir = *base_ / ("case-" + std::to_string(run));
  // Removes the child's directory, whatever the case left in it, once the
  // child has ended (the Process below is destroyed first).
  struct RemoveDir {
    const std::filesystem::path& dir;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove_dir{dir};
  std::error_code ec;
  if (!std::filesystem::create_directory(dir, ec) ||
      !std::filesystem::create_directory(dir / "tmp", ec)) {
    return {false, "cannot make the child's directory: " + ec.message(), {}};
  }
  selfcheck::platform::ProcessOptions options;
  options.stdin_file = dir / "input";
  options.stdout_file = dir / "output";
  options.stderr_to_stdout = true;
  options.no_core_dump = true;
  {
    std::ofstream input(*options.stdin_file, std::ios::binary);
    if (!input) return {false, "cannot make the child's standard input", {}};
  }
  auto dir_text = platform::path_to_utf8(dir);
  if (!dir_text) return {false, "the child's directory has no UTF-8 name", {}};
  auto child = selfcheck::platform::Process::start(
      *executable_, {std::string(kIsolatedChildOption), *dir_text, std::string(c.name)}, options);
  if (!child) return {false, "cannot start the child process: " + child.error().message(), {}};

  std::optional<selfcheck::platform::ProcessExit> end;
  if (timeout_) {
    end = child->wait_for(std::chrono::ceil<std::chrono::milliseconds>(*timeout_));
    if (!end) {
      child->kill();
      (void)child->wait();
      CaseOutcome outcome{false, "timed out after " + show_duration(*timeout_), {}, true};
      const std::string output = read_output(dir / "output", kMaxChildOutput);
      if (!output.empty()) outcome.message += "\n\noutput of the child process:\n" + output;
      return outcome;
    }
  } else {
    end = child->wait();
  }
  auto record = platform::read_file(dir / "result", kMaxRecord);
  CaseOutcome outcome = judge(record ? *record : std::string(), *end);
  if (!outcome.passed) {
    const std::string output = read_output(dir / "output", kMaxChildOutput);
    if (!output.empty()) outcome.message += "\n\noutput of the child process:\n" + output;
  }
  return outcome;
}

}  // namespace qev::harness::detail
