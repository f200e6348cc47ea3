#include "selfcheck/harness/options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "selfcheck/harness/pool.hpp"

namespace qev::harness::detail {

namespace {

// Why a value was refused, as the end of the one-line error.
using Refusal = std::string;

// Digits only; a number beyond T names T's largest value rather than the
// expected form, since the form was right.
template <class T>
std::expected<T, Refusal> parse_unsigned(std::string_view text, std::string_view expected) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (!text.empty() && ptr == end && ec == std::errc::result_out_of_range) {
    return std::unexpected("the number is too large; the largest accepted is " +
                           std::to_string(std::numeric_limits<T>::max()));
  }
  if (text.empty() || ec != std::errc() || ptr != end)
    return std::unexpected("expected " + std::string(expected));
  return value;
}

// from_chars reports both a value beyond double's range and one too close to
// zero as out of range; this tells the first from the second.
bool beyond_double(std::string_view text) {
  if (text.starts_with('-')) return false;
  const std::size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) return e + 1 < text.size() && text[e + 1] != '-';
  const std::size_t first = text.find_first_not_of('0');
  return first != std::string_view::npos && text[first] != '.';
}

// A positive number of seconds, fractions allowed ("2", "0.5"), at most
// kMaxTimeout, which also keeps the conversion to nanoseconds in range.
std::expected<std::chrono::nanoseconds, Refusal> parse_seconds(std::string_view text) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  const bool whole = !text.empty() && ptr == end;
  if ((whole && ec == std::errc::result_out_of_range && beyond_double(text)) ||
      (whole && ec == std::errc() && seconds > static_cast<double>(kMaxTimeout.count()) &&
       std::isfinite(seconds))) {
    return std::unexpected("more than the limit of " + std::to_string(kMaxTimeout.count()) +
                           " seconds (about 100 years)");
  }
  if (!whole || ec != std::errc() || !std::isfinite(seconds) || seconds <= 0)
    return std::unexpected(Refusal("expected a positive number of seconds"));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

enum class OptionId {
  kExact,
  kSkip,
  kList,
  kTestThreads,
  kTimeout,
  kReportTime,
  kQuiet,
  kFormat,
  kColor,
  kJunit,
  kShuffle,
  kShuffleSeed,
  kIsolate,
  kRepeat,
  kUntilFail,
  kRetries,
  kHelp,
  kVersion,
  kEndOfOptions,
};

struct OptionRow {
  OptionId id;
  std::string_view short_name;  // "-q"; empty when there is none
  std::string_view name;
  std::string_view argument;  // what the value is called in the help; empty for a flag
  std::string_view help;      // one line per '\n'
};

// Every option, in the order --help lists them.
constexpr OptionRow kOptions[] = {
    {OptionId::kExact, "", "--exact", "", "FILTERs and --skip TEXTs must match whole names"},
    {OptionId::kSkip, "", "--skip", "TEXT", "skip cases whose name contains TEXT (repeatable)"},
    {OptionId::kList, "", "--list", "", "print the selected case names, one per line, and exit"},
    {OptionId::kTestThreads, "", "--test-threads", "N",
     "run N cases at a time (default: hardware threads;\n"
     "1 runs them one after another)"},
    {OptionId::kTimeout, "", "--timeout", "SECONDS",
     "fail a case that runs longer than SECONDS with\n"
     "\"timed out\" (default: no deadline; at most\n"
     "3153600000, about 100 years); deadline or not, the\n"
     "pretty format says once of a case that it \"has\n"
     "been running for over 60 seconds\""},
    {OptionId::kReportTime, "", "--report-time", "",
     "end each pretty result line with the case's time:\n"
     "\"test NAME ... ok <1.234s>\""},
    {OptionId::kQuiet, "-q", "--quiet", "",
     "one character per case: '.' passed, 'F' failed,\n"
     "'f' flaky (--retries)"},
    {OptionId::kFormat, "", "--format", "FORMAT",
     "pretty (default), terse (same as -q), or json: one\n"
     "JSON object per line per event"},
    {OptionId::kColor, "", "--color", "WHEN",
     "auto (default), always or never: colour the pretty\n"
     "and terse formats ('ok' green, 'FAILED' red, a\n"
     "timeout yellow) and the crash report; auto colours\n"
     "a terminal only, and gives way to the environment:\n"
     "NO_COLOR (not empty) turns colour off, else\n"
     "CLICOLOR_FORCE (neither empty nor 0) turns it on.\n"
     "JSON and JUnit are never coloured"},
    {OptionId::kJunit, "", "--junit", "PATH",
     "also write a JUnit XML report to PATH, once the run\n"
     "ends; a run cut short by a crash, by a stop (SIGTERM,\n"
     "Ctrl-C) or by a case calling exit still leaves a\n"
     "complete report, with the finished cases and the\n"
     "running ones as errors;\n"
     "until then PATH holds no file, so a process killed\n"
     "outright leaves none rather than half a report"},
    {OptionId::kShuffle, "", "--shuffle", "", "run the cases in random order; prints the seed"},
    {OptionId::kShuffleSeed, "", "--shuffle-seed", "N", "run in the random order given by seed N"},
    {OptionId::kIsolate, "", "--isolate", "",
     "run each case in a child process of its own (this\n"
     "program started again for that case), up to\n"
     "--test-threads at a time: a case that crashes,\n"
     "aborts or calls exit fails alone, with the cause,\n"
     "and the run goes on; --timeout kills the child;\n"
     "a failed case's output (at most 1 MiB) is shown\n"
     "with its failure"},
    {OptionId::kRepeat, "", "--repeat", "N",
     "run the selection N times (each repetition\n"
     "reshuffled under --shuffle, printing its seed),\n"
     "then give each case's count of passed and failed\n"
     "runs"},
    {OptionId::kUntilFail, "", "--until-fail", "",
     "repeat the selection until a repetition has a\n"
     "failure (at most N times with --repeat N)"},
    {OptionId::kRetries, "", "--retries", "N",
     "run a failed case again, up to N more times (at\n"
     "most 100); one that then passes is FLAKY, with its\n"
     "failed tries, and does not fail the run; the\n"
     "summary adds the count: \"result: 8 passed, 1\n"
     "failed, 1 flaky\" (flaky cases are in neither of\n"
     "the other two). A timeout is retried only under\n"
     "--isolate (in one process the case is abandoned),\n"
     "as is a crash (in one process it ends the run).\n"
     "Not with --repeat or --until-fail"},
    {OptionId::kHelp, "-h", "--help", "", "print this text and exit"},
    {OptionId::kVersion, "", "--version", "",
     "print the program's version and those of the\n"
     "libraries it names, on one line, and exit"},
    {OptionId::kEndOfOptions, "", "--", "", "treat the remaining arguments as FILTERs"},
};

// The help above states these.
static_assert(kMaxTimeout.count() == 3'153'600'000);
static_assert(kLongRunningNotice == std::chrono::seconds(60));
static_assert(kMaxRetries == 100);

// The column the help texts start in.
constexpr std::size_t kHelpColumn = 27;

const OptionRow* find_option(std::string_view name) {
  for (const OptionRow& option : kOptions) {
    if (name == option.name || (!option.short_name.empty() && name == option.short_name))
      return &option;
  }
  return nullptr;
}

std::string option_lines() {
  std::string out;
  for (const OptionRow& option : kOptions) {
    std::string left =
        option.short_name.empty() ? "      " : "  " + std::string(option.short_name) + ", ";
    left += option.name;
    if (!option.argument.empty()) (left += ' ') += option.argument;
    left.resize(std::max(kHelpColumn, left.size() + 2), ' ');
    for (std::string_view help = option.help;;) {
      const std::size_t end = help.find('\n');
      ((out += left) += help.substr(0, end)) += '\n';
      if (end == std::string_view::npos) break;
      help.remove_prefix(end + 1);
      left.assign(kHelpColumn, ' ');
    }
  }
  return out;
}

std::string bad_value(std::string_view name, std::string_view value, std::string_view why) {
  return "invalid value '" + std::string(value) + "' for " + std::string(name) + ": " +
         std::string(why);
}

}  // namespace

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options options;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
      options.filters.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos && name.starts_with("--")) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // "--" itself ended the options above; "--=x" names no option.
    const OptionRow* option = find_option(name);
    if (option == nullptr || option->id == OptionId::kEndOfOptions)
      return std::unexpected("unknown option " + std::string(name));
    std::string_view value;
    if (option->argument.empty()) {
      if (inline_value) return std::unexpected("option " + std::string(name) + " takes no value");
    } else if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected("option " + std::string(name) + " needs a value");
    }
    switch (option->id) {
      case OptionId::kExact:
        options.exact = true;
        break;
      case OptionId::kSkip:
        options.skips.emplace_back(value);
        break;
      case OptionId::kList:
        options.list = true;
        break;
      case OptionId::kTestThreads: {
        constexpr std::string_view kThreads = "a number of threads, at least 1";
        auto threads = parse_unsigned<unsigned>(value, kThreads);
        if (!threads) return std::unexpected(bad_value(name, value, threads.error()));
        if (*threads == 0)
          return std::unexpected(bad_value(name, value, "expected " + std::string(kThreads)));
        options.test_threads = *threads;
        break;
      }
      case OptionId::kTimeout: {
        auto timeout = parse_seconds(value);
        if (!timeout) return std::unexpected(bad_value(name, value, timeout.error()));
        options.timeout = *timeout;
        break;
      }
      case OptionId::kReportTime:
        options.report_time = true;
        break;
      case OptionId::kQuiet:
        options.format = Format::kTerse;
        break;
      case OptionId::kFormat:
        if (value == "pretty") {
          options.format = Format::kPretty;
        } else if (value == "terse") {
          options.format = Format::kTerse;
        } else if (value == "json") {
          options.format = Format::kJson;
        } else {
          return std::unexpected(bad_value(name, value, "pretty, terse or json"));
        }
        break;
      case OptionId::kColor:
        if (value == "auto") {
          options.color = ColorChoice::kAuto;
        } else if (value == "always") {
          options.color = ColorChoice::kAlways;
        } else if (value == "never") {
          options.color = ColorChoice::kNever;
        } else {
          return std::unexpected(bad_value(name, value, "expected auto, always or never"));
        }
        break;
      case OptionId::kJunit:
        if (value.empty()) return std::unexpected(bad_value(name, value, "a file path"));
        options.junit_path = std::string(value);
        break;
      case OptionId::kShuffle:
        options.shuffle = true;
        break;
      case OptionId::kShuffleSeed: {
        auto seed = parse_unsigned<std::uint64_t>(value, "an unsigned 64-bit number");
        if (!seed) return std::unexpected(bad_value(name, value, seed.error()));
        options.shuffle_seed = *seed;
        options.shuffle = true;
        break;
      }
      case OptionId::kIsolate:
        options.isolate = true;
        break;
      case OptionId::kRepeat: {
        constexpr std::string_view kTimes = "a number of repetitions, at least 1";
        auto times = parse_unsigned<unsigned>(value, kTimes);
        if (!times) return std::unexpected(bad_value(name, value, times.error()));
        if (*times == 0)
          return std::unexpected(bad_value(name, value, "expected " + std::string(kTimes)));
        options.repeat = *times;
        break;
      }
      case OptionId::kUntilFail:
        options.until_fail = true;
        break;
      case OptionId::kRetries: {
        constexpr std::string_view kRetryCount = "a number of retries from 0 to 100";
        auto retries = parse_unsigned<unsigned>(value, kRetryCount);
        if (!retries) return std::unexpected(bad_value(name, value, retries.error()));
        if (*retries > kMaxRetries)
          return std::unexpected(bad_value(name, value, "expected " + std::string(kRetryCount)));
        options.retries = *retries;
        break;
      }
      case OptionId::kHelp:
        options.help = true;
        break;
      case OptionId::kVersion:
        options.version = true;
        break;
      case OptionId::kEndOfOptions:
        break;
    }
  }
  // A repetition counts each run of a case as passed or failed, which a
  // retried failure is neither; searching for flaky cases and getting past
  // them do not mix.
  if (options.retries > 0 && (options.repeat || options.until_fail)) {
    return std::unexpected(std::string(
        "option --retries cannot be combined with --repeat or --until-fail: repetitions count "
        "every failure, retries forgive the ones that pass on a later try"));
  }
  return options;
}

std::string usage_text(std::string_view program_name) {
  return "Usage: " + std::string(program_name) + R"( [OPTIONS] [FILTER...]

Runs the registered cases whose names contain any FILTER (all cases without
a FILTER) and reports each one as it finishes, then a summary.

A run's report first says where it ran: the program's version and those of
the libraries it names, the operating system and its version (under Wine,
Wine's version and the system it runs on), the architecture, the number of
threads, the directory for temporary files and the type of its file system,
and the shuffle seed. Pretty and terse: two lines before the results, and the seed
on a line of its own after the count of cases; json: the first event,
{"type":"environment",...}; JUnit: the test suite's <properties>. A fact the
system does not give reads "unknown".

Options:
)" + option_lines() +
         R"(
Valued options also take the form --option=VALUE.

A failed check gives its source file and line: under the failure message in
the pretty and terse formats, as "file" and "line" in the JSON event, and as
the testcase's file and line attributes in the JUnit report. The file is
relative to the top of the source tree when the build says so (this
project's builds do), and otherwise the path the compiler was given for the
source. A crash, a timeout or an escaped exception other than a check's has
no place.

Exit status: 0 when every selected case passed (also when none was selected),
101 when any case failed or timed out, or the JUnit report could not be
completed, or a case ended the process with exit or quick_exit in the middle
of the run; 2 on a command-line error, including a JUnit PATH that cannot be
opened for writing (no case runs then). A crash ends the process with its
signal, after naming the cases that were running; under --isolate it fails
its case alone, the failure naming the signal (on Windows, the exception),
as does a call to exit or quick_exit. With --repeat or --until-fail the
status is 101 when any run of any case failed. A FLAKY case (--retries)
does not make it 101.
)";
}

}  // namespace qev::harness::detail
