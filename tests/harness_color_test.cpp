// Colour in the pretty and terse reports and in the crash report: when it is
// on (--color, NO_COLOR, CLICOLOR_FORCE, a terminal or not), what it paints,
// and that JSON and JUnit never carry it; on a pseudo-terminal (POSIX) and
// as a whole process writing to files (every target, Wine included). Also
// the text of a non-ASCII case reaching its output as UTF-8 bytes, and the
// console's code page around a ConsoleSession.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "qev/platform/internal/env.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/harness/check.hpp"
#include "selfcheck/harness/color.hpp"
#include "selfcheck/harness/runner.hpp"
#include "selfcheck/platform/console.hpp"
#include "selfcheck/platform/os.hpp"
#include "selfcheck/platform/process.hpp"
#include "support/platform/env_not_unicode.hpp"
#include "support/platform/terminal_run.hpp"

namespace {

using qev::harness::detail::ColorChoice;
using qev::harness::detail::ColorEnv;
using qev::selfcheck::platform::Terminal;

constexpr std::array<std::string_view, 2> kColorVars = {"NO_COLOR", "CLICOLOR_FORCE"};

constexpr std::string_view kEsc = "\x1b[";
const std::string kGreenOk = "\x1b[32mok\x1b[0m";
const std::string kRedFailed = "\x1b[31mFAILED\x1b[0m";
const std::string kYellowFailed = "\x1b[33mFAILED\x1b[0m";
const std::string kRedCrash = "\x1b[31mthe process crashed (signal";

bool has_escape(std::string_view text) {
  return text.find(kEsc) != std::string_view::npos;
}

// Holds the environment lock with NO_COLOR and CLICOLOR_FORCE removed, and
// puts them back afterwards; `set` gives one of them a value meanwhile.
class ColorEnvScope {
 public:
  ColorEnvScope() {
    for (std::string_view name : kColorVars) EXPECT_TRUE(qev::platform::remove_env(name));
  }
  static void set(std::string_view name, std::optional<std::string_view> value) {
    if (value) {
      ASSERT_TRUE(qev::platform::set_env(name, *value));
    } else {
      ASSERT_TRUE(qev::platform::remove_env(name));
    }
  }

 private:
  std::lock_guard<std::mutex> lock_{qev::case_guards::ENV_LOCK};
  qev::case_guards::EnvSnapshot env_{kColorVars};
};

// --- the decision -----------------------------------------------------------

TEST(ColorDecision, ChoiceTerminalAndEnvironment) {
  struct Row {
    ColorChoice choice;
    Terminal sink;
    ColorEnv env;
    bool colored;
  };
  const Row rows[] = {
      {ColorChoice::kAuto, Terminal::kNone, {}, false},
      {ColorChoice::kAuto, Terminal::kEscapes, {}, true},
      {ColorChoice::kAuto, Terminal::kNoEscapes, {}, false},
      {ColorChoice::kAuto, Terminal::kEscapes, {.no_color = true}, false},
      {ColorChoice::kAuto, Terminal::kNone, {.clicolor_force = true}, true},
      {ColorChoice::kAuto, Terminal::kEscapes, {.no_color = true, .clicolor_force = true}, false},
      {ColorChoice::kAuto, Terminal::kNoEscapes, {.clicolor_force = true}, false},
      {ColorChoice::kAlways, Terminal::kNone, {.no_color = true}, true},
      {ColorChoice::kAlways, Terminal::kNoEscapes, {}, false},
      {ColorChoice::kNever, Terminal::kEscapes, {.clicolor_force = true}, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(qev::harness::detail::use_color(row.choice, row.sink, row.env), row.colored)
        << "row " << i;
  }
}

TEST(ColorDecision, EnvironmentValues) {
  struct Row {
    std::optional<std::string_view> no_color;
    std::optional<std::string_view> force;
    bool no_color_set;
    bool force_set;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, false, false},
      {"", "", false, false},
      {"1", std::nullopt, true, false},
      {"0", std::nullopt, true, false},  // any non-empty value
      {std::nullopt, "0", false, false},
      {std::nullopt, "1", false, true},
      {std::nullopt, "yes", false, true},
      {"1", "1", true, true},
  };
  const ColorEnvScope scope;
  for (const Row& row : rows) {
    ColorEnvScope::set("NO_COLOR", row.no_color);
    ColorEnvScope::set("CLICOLOR_FORCE", row.force);
    const ColorEnv env = qev::harness::detail::read_color_env();
    EXPECT_EQ(env.no_color, row.no_color_set) << row.no_color.value_or("(absent)");
    EXPECT_EQ(env.clicolor_force, row.force_set) << row.force.value_or("(absent)");
  }
  ASSERT_TRUE(qev::platform::set_env_not_unicode("NO_COLOR"));
  EXPECT_TRUE(qev::harness::detail::read_color_env().no_color);
}

// --- what a run in this process paints ---------------------------------------

void colored_pass() {}
void colored_failure() {
  qev::harness::fail("boom");
}
// Outlives the --timeout of the rows below, then returns on its own.
void colored_timeout() {
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

constexpr qev::harness::Case kColorCases[] = {
    {"c::fails", colored_failure},
    {"c::passes", colored_pass},
    {"c::times_out", colored_timeout},
};

struct ColoredRun {
  int status = -1;
  std::string out;
  std::string err;
};

ColoredRun run_colored(const std::vector<std::string>& args, qev::harness::Terminals terminals) {
  std::ostringstream out;
  std::ostringstream err;
  ColoredRun run;
  run.status = qev::harness::run(kColorCases, args, out, err, "color", terminals);
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(ColorReport, OutcomesArePaintedInThePrettyAndTerseFormats) {
  const ColorEnvScope scope;
  const std::vector<std::string> all = {"--test-threads=3", "--timeout=0.2"};
  std::vector<std::string> pretty = all;
  pretty.emplace_back("--color=always");
  const ColoredRun run = run_colored(pretty, {});
  EXPECT_NE(run.out.find("test c::passes ... " + kGreenOk + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("test c::fails ... " + kRedFailed + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("test c::times_out ... " + kYellowFailed + "\n"), std::string::npos)
      << run.out;
  // The failure section and the summary stay plain.
  EXPECT_NE(run.out.find("\n---- c::fails ----\nboom\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nresult: 1 passed, 2 failed\n"), std::string::npos) << run.out;
  EXPECT_FALSE(has_escape(run.err)) << run.err;

  std::vector<std::string> terse = all;
  terse.emplace_back("-q");
  const ColoredRun quiet = run_colored(terse, {Terminal::kEscapes, Terminal::kEscapes});
  for (std::string_view mark : {"\x1b[32m.\x1b[0m", "\x1b[31mF\x1b[0m", "\x1b[33mF\x1b[0m"})
    EXPECT_NE(quiet.out.find(mark), std::string::npos) << quiet.out;
}

TEST(ColorReport, OnlyWhereTheChoiceAndTheOutputAllowIt) {
  struct Row {
    std::vector<std::string> args;
    Terminal out;
    std::optional<std::string_view> no_color;
    std::optional<std::string_view> force;
    bool colored;
  };
  const Row rows[] = {
      {{}, Terminal::kNone, std::nullopt, std::nullopt, false},
      {{}, Terminal::kEscapes, std::nullopt, std::nullopt, true},
      {{}, Terminal::kNoEscapes, std::nullopt, std::nullopt, false},
      {{}, Terminal::kEscapes, "1", std::nullopt, false},
      {{}, Terminal::kNone, std::nullopt, "1", true},
      {{"--color", "never"}, Terminal::kEscapes, std::nullopt, "1", false},
      {{"--color=always"}, Terminal::kNone, "1", std::nullopt, true},
      {{"--color=always"}, Terminal::kNoEscapes, std::nullopt, std::nullopt, false},
      {{"--color=always", "--format=json"}, Terminal::kEscapes, std::nullopt, "1", false},
  };
  const ColorEnvScope scope;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    ColorEnvScope::set("NO_COLOR", row.no_color);
    ColorEnvScope::set("CLICOLOR_FORCE", row.force);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--exact", "c::passes", "c::fails"});
    const ColoredRun run = run_colored(args, {row.out, row.out});
    EXPECT_EQ(run.status, qev::harness::kExitFailed) << "row " << i;
    EXPECT_EQ(has_escape(run.out), row.colored) << "row " << i << "\n" << run.out;
    EXPECT_FALSE(has_escape(run.err)) << "row " << i << "\n" << run.err;
  }
}

TEST(ColorReport, JunitIsNeverColored) {
  const ColorEnvScope scope;
  const qev::case_guards::ScratchDir scratch;
  const std::filesystem::path report = scratch.path() / "report.xml";
  const ColoredRun run = run_colored(
      {"--color=always", "--junit", report.string(), "--exact", "c::passes", "c::fails"},
      {Terminal::kEscapes, Terminal::kEscapes});
  EXPECT_TRUE(has_escape(run.out));
  const std::string xml = test_support::read_text(report);
  EXPECT_NE(xml.find("name=\"fails\""), std::string::npos) << xml;
  EXPECT_FALSE(has_escape(xml)) << xml;
}

TEST(ColorReport, ABadChoiceIsOneLine) {
  const ColoredRun run = run_colored({"--color=sometimes"}, {});
  EXPECT_EQ(run.status, qev::harness::kExitUsage);
  EXPECT_EQ(run.err,
            "error: invalid value 'sometimes' for --color: expected auto, always or never "
            "(see --help)\n");
  EXPECT_EQ(run_colored({"--color"}, {}).err, "error: option --color needs a value (see --help)\n");
}

// --- the demo program as a whole process ---------------------------------------

struct DemoOutput {
  bool ran = false;
  std::string out;
  std::string err;
};

// Runs the demo with its standard output and error going to files.
// The bytes are kept as written: the escapes are what is looked at.
DemoOutput run_demo_to_files(const std::vector<std::string>& args) {
  const test_support::ChildRun run =
      test_support::run_child(test_support::harness_demo_program(), args,
                              {.limit = std::chrono::seconds(60), .plain_line_ends = false});
  EXPECT_FALSE(run.hung) << "the demo did not end";
  return {run.started, run.out, run.err};
}

const std::vector<std::string> kDemoPassAndFail = {"--exact", "demo::passes", "demo::fails_check"};
const std::vector<std::string> kDemoCrash = {"--exact", "demo::crashes"};

std::vector<std::string> with(std::vector<std::string> args, std::string_view extra) {
  args.insert(args.begin(), std::string(extra));
  return args;
}

// A file is not a terminal: colour only when asked for, by the option or by
// CLICOLOR_FORCE (which NO_COLOR overrides).
TEST(ColorProcess, IntoAFile) {
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string_view> no_color;
    std::optional<std::string_view> force;
    bool colored;
  };
  const Row rows[] = {
      {kDemoPassAndFail, std::nullopt, std::nullopt, false},
      {with(kDemoPassAndFail, "--color=always"), std::nullopt, std::nullopt, true},
      {kDemoPassAndFail, std::nullopt, "1", true},
      {kDemoPassAndFail, "1", "1", false},
      {kDemoCrash, std::nullopt, std::nullopt, false},
      {with(kDemoCrash, "--color=always"), std::nullopt, std::nullopt, true},
  };
  const ColorEnvScope scope;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    ColorEnvScope::set("NO_COLOR", row.no_color);
    ColorEnvScope::set("CLICOLOR_FORCE", row.force);
    const DemoOutput demo = run_demo_to_files(row.args);
    ASSERT_TRUE(demo.ran);
    const bool crash = row.args.back() == "demo::crashes";
    if (row.colored && crash) {
      EXPECT_NE(demo.err.find(kRedCrash), std::string::npos) << "row " << i << "\n" << demo.err;
    } else if (row.colored) {
      EXPECT_NE(demo.out.find(kGreenOk), std::string::npos) << "row " << i << "\n" << demo.out;
      EXPECT_NE(demo.out.find(kRedFailed), std::string::npos) << "row " << i << "\n" << demo.out;
    } else {
      EXPECT_FALSE(has_escape(demo.out)) << "row " << i << "\n" << demo.out;
      EXPECT_FALSE(has_escape(demo.err)) << "row " << i << "\n" << demo.err;
    }
  }
}

// A terminal is coloured under auto, unless NO_COLOR or --color=never says
// otherwise; JSON never is.
TEST(ColorProcess, OnATerminal) {
  if (qev::selfcheck::platform::kIsWindows) GTEST_SKIP() << "no pseudo-terminal to read on Windows";
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string_view> no_color;
    std::optional<std::string_view> force;
    std::vector<std::string> painted;  // empty: no escape at all
  };
  const Row rows[] = {
      {kDemoPassAndFail, std::nullopt, std::nullopt, {kGreenOk, kRedFailed}},
      {kDemoPassAndFail, std::nullopt, "0", {kGreenOk, kRedFailed}},
      {kDemoPassAndFail, "1", std::nullopt, {}},
      {with(kDemoPassAndFail, "--color=never"), std::nullopt, "1", {}},
      {with(kDemoPassAndFail, "--format=json"), std::nullopt, std::nullopt, {}},
      {kDemoCrash, std::nullopt, std::nullopt, {kRedCrash}},
  };
  const ColorEnvScope scope;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    ColorEnvScope::set("NO_COLOR", row.no_color);
    ColorEnvScope::set("CLICOLOR_FORCE", row.force);
    auto run = qev::platform::run_on_terminal(test_support::harness_demo_program(), row.args,
                                              std::chrono::seconds(60));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_NE(run->exit.kind, qev::selfcheck::platform::ProcessExit::Kind::kKilled) << "row " << i;
    EXPECT_NE(run->text.find("demo::"), std::string::npos) << "row " << i << "\n" << run->text;
    if (row.painted.empty()) {
      EXPECT_FALSE(has_escape(run->text)) << "row " << i << "\n" << run->text;
    }
    for (const std::string& paint : row.painted)
      EXPECT_NE(run->text.find(paint), std::string::npos) << "row " << i << "\n" << run->text;
  }
}

// --- UTF-8 ------------------------------------------------------------------

// The name and the message leave the program as UTF-8 bytes, whatever the
// code pages of a Windows system say.
TEST(ConsoleText, NonAsciiCaseReachesAFileAsUtf8) {
  const std::string name = "demo::caf\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC";
  const std::string message =
      "na\xC3\xAFve \xE2\x9C\x93 \xD0\xBF\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBA\xD0\xB0";
  const DemoOutput list = run_demo_to_files({"--list", "--exact", name});
  EXPECT_TRUE(list.out.starts_with(name)) << list.out << list.err;
  const DemoOutput run = run_demo_to_files({"--exact", name});
  EXPECT_NE(run.out.find("test " + name + " ... FAILED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(message), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n    " + name), std::string::npos) << run.out;
}

// A session switches a Windows console to UTF-8 and restores it; without a
// console (and on POSIX) the code page is not touched.
TEST(ConsoleText, SessionRestoresTheCodePage) {
  const unsigned before = qev::selfcheck::platform::console_output_code_page();
  {
    const qev::selfcheck::platform::ConsoleSession console;
    const bool has_console =
        console.terminal(qev::selfcheck::platform::StdStream::kOut) != Terminal::kNone ||
        console.terminal(qev::selfcheck::platform::StdStream::kErr) != Terminal::kNone;
    if (qev::selfcheck::platform::kIsWindows && has_console) {
      EXPECT_EQ(qev::selfcheck::platform::console_output_code_page(), 65001u);
    } else {
      EXPECT_EQ(qev::selfcheck::platform::console_output_code_page(), before);
    }
  }
  EXPECT_EQ(qev::selfcheck::platform::console_output_code_page(), before);
}

}  // namespace
