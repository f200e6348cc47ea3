// The harness's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qev::harness::detail {

enum class Format { kPretty, kTerse, kJson };

// --color: auto colours a terminal only; see harness/color.hpp.
enum class ColorChoice { kAuto, kAlways, kNever };

// The longest --timeout: about a century, beyond which a deadline is as good
// as none.
inline constexpr std::chrono::seconds kMaxTimeout{3'153'600'000};

// The most --retries: beyond it a failing case would only hold the run up.
inline constexpr unsigned kMaxRetries = 100;

struct Options {
  std::vector<std::string> filters;  // positional texts
  std::vector<std::string> skips;    // --skip, repeatable
  bool exact = false;
  bool list = false;
  bool help = false;
  bool version = false;
  std::optional<unsigned> test_threads;             // at least 1
  std::optional<std::chrono::nanoseconds> timeout;  // greater than zero, at most kMaxTimeout
  Format format = Format::kPretty;
  ColorChoice color = ColorChoice::kAuto;
  bool report_time = false;
  std::optional<std::string> junit_path;
  bool shuffle = false;  // also set by --shuffle-seed
  std::optional<std::uint64_t> shuffle_seed;
  bool isolate = false;            // each case in a child process of its own
  std::optional<unsigned> repeat;  // at least 1; the selection runs this many times
  bool until_fail = false;         // stop repeating after the first repetition with a failure
  unsigned retries = 0;            // at most kMaxRetries; not with repeat or until_fail
};

// Parses the arguments (without the program name). Valued options take their
// value as the next argument or after '=' ("--test-threads 2",
// "--test-threads=2"); "--" ends the options. The error is a one-line message
// naming the offending option.
[[nodiscard]] std::expected<Options, std::string> parse_options(
    const std::vector<std::string>& args);

// The --help text, with `program_name` in the usage line: every option (from
// the table the parser reads) and the exit status. The one full statement of
// the command line; the README shows it rather than repeating it.
std::string usage_text(std::string_view program_name);

}  // namespace qev::harness::detail
