/*
 * Turns command-line arguments into an Options value or a one-line error text, and holds the help
 * text. The parser goes left to right, sorting each argument into a filter, a flag or an option
 * with a value, and stops at the first error. The name lists in is_flag and takes_value decide how
 * an argument is read, and the branches in parse_options then act on it, so an option has to
 * appear in both places and in the help text.
 */
#include "harness/options.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace harness::detail {

namespace {

// Accepts the text only when the entire string is a number in range for T. "4x" stops before the
// end, "-1" is no match for an unsigned type, and a value too large for T sets ec; each gives
// nullopt, as does empty text.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A positive number of seconds, fractions allowed ("2", "0.5").
std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  // Beyond a century the deadline is as good as off; also keeps the cast in range.
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  // from_chars also reads "inf" and "nan" as doubles. A NaN compares false with everything, so
  // without the isfinite test it would slip past both range checks.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > kMaxSeconds) return std::nullopt;
  // The upper limit is about 3.15e18 ns, below the 9.22e18 that 64 signed bits can hold. Rounding
  // rather than truncating absorbs the binary error of fractions such as 0.1.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

// A name listed here consumes a value even if no branch in parse_options handles it, and would
// then be ignored silently.
bool takes_value(std::string_view name) {
  return name == "--skip" || name == "--test-threads" || name == "--timeout" ||
         name == "--format" || name == "--junit" || name == "--shuffle-seed";
}

bool is_flag(std::string_view name) {
  return name == "--exact" || name == "--list" || name == "--help" || name == "-h" ||
         name == "--quiet" || name == "-q" || name == "--shuffle";
}

// For example: invalid value '0' for --test-threads: expected a number of threads, at least 1.
std::string bad_value(std::string_view name, std::string_view value, std::string_view expected) {
  return "invalid value '" + std::string(value) + "' for " + std::string(name) + ": expected " +
         std::string(expected);
}

}  // namespace

// Filters and skips accumulate over repeated use, while for single-valued settings the last one
// wins: "-q --format json" ends up as JSON. An error discards whatever was parsed before it.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options options;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The empty test comes before arg[0] is looked at. An empty argument and a lone "-" both count
    // as filters.
    if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
      options.filters.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // From here on even dashed arguments are filters: "-- --list" filters by the text "--list".
      options_ended = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Splits at the first '=', so "--skip=a=b" has the value "a=b". Short options are not split,
    // which makes "-q=x" an unknown option. The views point into args, which outlives them.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos && name.starts_with("--")) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (is_flag(name)) {
      // Presence is tested rather than content, so "--list=" is refused as well.
      if (inline_value) return std::unexpected("option " + std::string(name) + " takes no value");
      if (name == "--exact") options.exact = true;
      if (name == "--list") options.list = true;
      if (name == "--help" || name == "-h") options.help = true;
      if (name == "--quiet" || name == "-q") options.format = Format::kTerse;
      if (name == "--shuffle") options.shuffle = true;
      continue;
    }
    if (!takes_value(name)) return std::unexpected("unknown option " + std::string(name));
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: "--skip --list" skips cases containing
      // "--list" and lists nothing. Advancing i keeps the loop from reading the value again as an
      // argument of its own.
      value = args[++i];
    } else {
      return std::unexpected("option " + std::string(name) + " needs a value");
    }
    if (name == "--skip") {
      options.skips.emplace_back(value);
    } else if (name == "--test-threads") {
      std::optional<unsigned> threads = parse_unsigned<unsigned>(value);
      // Zero parses as a number, so it needs its own test.
      if (!threads || *threads == 0)
        return std::unexpected(bad_value(name, value, "a number of threads, at least 1"));
      options.test_threads = threads;
    } else if (name == "--timeout") {
      options.timeout = parse_seconds(value);
      if (!options.timeout)
        return std::unexpected(bad_value(name, value, "a positive number of seconds"));
    } else if (name == "--format") {
      if (value == "pretty") {
        options.format = Format::kPretty;
      } else if (value == "terse") {
        options.format = Format::kTerse;
      } else if (value == "json") {
        options.format = Format::kJson;
      } else {
        return std::unexpected(bad_value(name, value, "pretty, terse or json"));
      }
    } else if (name == "--junit") {
      // An empty value can come from "--junit=" or from an empty argument after the option.
      if (value.empty()) return std::unexpected(bad_value(name, value, "a file path"));
      options.junit_path = std::string(value);
    } else if (name == "--shuffle-seed") {
      options.shuffle_seed = parse_unsigned<std::uint64_t>(value);
      if (!options.shuffle_seed)
        return std::unexpected(bad_value(name, value, "an unsigned 64-bit number"));
      // A seed switches shuffling on by itself, so --shuffle need not be given with it. Zero is a
      // valid seed.
      options.shuffle = true;
    }
  }
  return options;
}

// The raw string is printed as it stands, so its indentation and line breaks are part of the
// output.
std::string usage_text(std::string_view program_name) {
  return "Usage: " + std::string(program_name) + R"( [OPTIONS] [FILTER...]

Runs the registered cases whose names contain any FILTER (all cases without
a FILTER) and reports each one as it finishes, then a summary.

Options:
      --exact              FILTERs and --skip TEXTs must match whole names
      --skip TEXT          skip cases whose name contains TEXT (repeatable)
      --list               print the selected case names, one per line, and exit
      --test-threads N     run N cases at a time (default: hardware threads;
                           1 runs them one after another)
      --timeout SECONDS    fail a case that runs longer than SECONDS with
                           "timed out" (default: no deadline)
  -q, --quiet              one character per case: '.' passed, 'F' failed
      --format FORMAT      pretty (default), terse (same as -q), or json: one
                           JSON object per line per event
      --junit PATH         also write a JUnit XML report to PATH, once the run
                           ends; a run cut short by a crash or by a case
                           calling exit still leaves a complete report, with
                           the finished cases and the running ones as errors
      --shuffle            run the cases in random order; prints the seed
      --shuffle-seed N     run in the random order given by seed N
  -h, --help               print this text and exit
      --                   treat the remaining arguments as FILTERs

Valued options also take the form --option=VALUE.

Exit status: 0 when every selected case passed (also when none was selected),
101 when any case failed or timed out, or the JUnit report could not be
completed, or a case ended the process with exit or quick_exit in the middle
of the run; 2 on a command-line error, including a JUnit PATH that cannot be
opened for writing (no case runs then). A crash ends the process with its
signal, after naming the cases that were running.
)";
}

}  // namespace harness::detail
