// The machine-readable reports: JSON lines and JUnit XML; where each report
// places a failed check; what every report keeps of a message with a NUL
// byte, and what cases do to the output stream's formatting state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <map>
#include <optional>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_test_support.hpp"
#include "harness_run.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/utf8.hpp"
#include "selfcheck/harness/check.hpp"
#include "selfcheck/harness/runner.hpp"
#include "selfcheck/platform/os.hpp"
#include "selfcheck/platform/temp_dir.hpp"
#include "support/platform/special_files.hpp"

namespace {

namespace fs = std::filesystem;
using qev::harness::Case;

// A message with everything a report format has to escape.
constexpr std::string_view kNastyMessage =
    "quote \" apostrophe ' backslash \\ <tag> & amp\nsecond line\ttab \x01 bell \x7f del "
    "\xC3\xA9 accent \xFF bad byte";

void reported_pass() {}
void fails_nastily() {
  qev::harness::fail(std::string(kNastyMessage));
}

constexpr Case kCases[] = {
    {"r::tests::fails_nastily", fails_nastily},
    {"r::tests::passes", reported_pass},
    {"top_level_name", reported_pass},
};

using test_support::RunOutput;

RunOutput run_report_harness(const std::vector<std::string>& args) {
  return test_support::run_cases(kCases, args, "report<&>suite");
}

// --- a reader for the flat JSON objects of the event stream -----------------

// Member name to value; strings unescaped, numbers and literals as written.
using JsonObject = std::map<std::string, std::string>;

class FlatJsonReader {
 public:
  explicit FlatJsonReader(std::string_view text) : text_(text) {}

  std::optional<JsonObject> object() {
    JsonObject members;
    if (!eat('{')) return std::nullopt;
    if (eat('}')) return end_of_text() ? std::optional(members) : std::nullopt;
    do {
      std::optional<std::string> name = string();
      if (!name || !eat(':')) return std::nullopt;
      std::optional<std::string> value = peek() == '"' ? string() : scalar();
      if (!value || members.contains(*name)) return std::nullopt;
      members[*name] = *value;
    } while (eat(','));
    if (!eat('}') || !end_of_text()) return std::nullopt;
    return members;
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool end_of_text() const { return pos_ == text_.size(); }

  std::optional<std::string> scalar() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::string_view("-+.0123456789eEtrufalsn").find(text_[pos_]) !=
                                      std::string_view::npos) {
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return qev::platform::is_valid_utf8(out) ? std::optional(out) : std::nullopt;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (text_.size() - pos_ < 4) return std::nullopt;
          const unsigned code = std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16);
          pos_ += 4;
          if (code >= 0x80) return std::nullopt;  // the writer escapes only control characters
          out += static_cast<char>(code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::vector<JsonObject> json_events(const std::string& out) {
  std::vector<JsonObject> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::optional<JsonObject> event = FlatJsonReader(line).object();
    EXPECT_TRUE(event.has_value()) << "not a flat JSON object: " << line;
    if (event) events.push_back(*event);
  }
  return events;
}

TEST(HarnessJson, OneObjectPerLinePerEvent) {
  const RunOutput run = run_report_harness({"--format", "json", "--test-threads=1", "r::"});
  EXPECT_EQ(run.status, qev::harness::kExitFailed);
  const std::vector<JsonObject> events = json_events(run.out);
  ASSERT_EQ(events.size(), 6u) << run.out;

  EXPECT_EQ(events[0].at("type"), "suite");
  EXPECT_EQ(events[0].at("event"), "started");
  EXPECT_EQ(events[0].at("test_count"), "2");

  EXPECT_EQ(events[1].at("type"), "test");
  EXPECT_EQ(events[1].at("event"), "started");
  EXPECT_EQ(events[1].at("name"), "r::tests::fails_nastily");
  EXPECT_EQ(events[2].at("event"), "failed");
  EXPECT_EQ(events[2].at("name"), "r::tests::fails_nastily");
  // The invalid byte comes back as U+FFFD; everything else as it was.
  std::string expected(kNastyMessage);
  expected.replace(expected.find("\xFF"), 1, "\xEF\xBF\xBD");
  EXPECT_EQ(events[2].at("message"), expected);
  EXPECT_NO_THROW((void)std::stod(events[2].at("exec_time")));

  EXPECT_EQ(events[3].at("event"), "started");
  EXPECT_EQ(events[4].at("event"), "ok");
  EXPECT_EQ(events[4].at("name"), "r::tests::passes");
  EXPECT_EQ(events[4].count("message"), 0u);

  EXPECT_EQ(events[5].at("type"), "suite");
  EXPECT_EQ(events[5].at("event"), "failed");
  EXPECT_EQ(events[5].at("passed"), "1");
  EXPECT_EQ(events[5].at("failed"), "1");
  EXPECT_EQ(events[5].at("filtered_out"), "1");
  EXPECT_NO_THROW((void)std::stod(events[5].at("exec_time")));
}

TEST(HarnessJson, ShuffledRunGivesTheSeed) {
  const std::vector<JsonObject> events =
      json_events(run_report_harness({"--format=json", "--shuffle-seed", "9", "passes"}).out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().at("shuffle_seed"), "9");
  EXPECT_EQ(events.back().at("event"), "ok");
}

// --- JUnit ------------------------------------------------------------------

class HarnessJunit : public testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::make_test_dir("harness-junit"); }
  void TearDown() override { test_support::remove_test_dir(dir_); }

  static std::string read(const fs::path& path) { return test_support::read_text(path); }

  fs::path dir_;
};

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(HarnessJunit, WritesAnEscapedReportBesideTheConsoleOutput) {
  const fs::path report = dir_ / "report.xml";
  const RunOutput run = run_report_harness({"--junit", report.string()});
  EXPECT_EQ(run.status, qev::harness::kExitFailed);
  EXPECT_NE(run.out.find("result: 2 passed, 1 failed"), std::string::npos);

  const std::string xml = read(report);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << xml;
  EXPECT_NE(xml.find("<testsuite name=\"report&lt;&amp;&gt;suite\" tests=\"3\" failures=\"1\""),
            std::string::npos)
      << xml;
  EXPECT_EQ(count_of(xml, "<testcase "), 3u);
  EXPECT_NE(xml.find("<testcase classname=\"r::tests\" name=\"passes\" time=\""),
            std::string::npos);
  EXPECT_NE(xml.find("<testcase classname=\"\" name=\"top_level_name\""), std::string::npos);
  EXPECT_NE(xml.find("<failure type=\"failure\" message=\"quote &quot; apostrophe &apos; "
                     "backslash \\ &lt;tag&gt; &amp; amp\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("amp&#10;second line&#9;tab \xEF\xBF\xBD bell \x7f del \xC3\xA9 accent "
                     "\xEF\xBF\xBD bad byte</failure>"),
            std::string::npos)
      << xml;

  // A real XML parser agrees, where the machine has one. (A Windows build
  // under Wine sees the Linux file but has no shell to start it with.)
  if (!qev::selfcheck::platform::kIsWindows && fs::exists("/usr/bin/xmllint")) {
    const std::string command = "/usr/bin/xmllint --noout '" + report.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << xml;
  }
}

TEST_F(HarnessJunit, UnopenablePathIsAUsageErrorAndRunsNothing) {
  const fs::path report = dir_ / "missing-dir" / "report.xml";
  const RunOutput run = run_report_harness({"--junit=" + report.string()});
  EXPECT_EQ(run.status, qev::harness::kExitUsage);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(report.string()), std::string::npos) << run.err;
}

// A symbolic link at the report's name to another file: the report replaces
// the link (a new file renamed over the name) and the file it pointed to is
// neither emptied nor written.
TEST_F(HarnessJunit, LinkToAFileAtTheNameIsReplacedNotWrittenThrough) {
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "not a report";
  const fs::path report = dir_ / "report.xml";
  if (auto made = qev::platform::make_symlink(victim, report); !made)
    GTEST_SKIP() << "cannot make a symbolic link here: "
                 << qev::platform::no_link_reason(made.error());
  const RunOutput run = run_report_harness({"--junit", report.string(), "passes"});
  EXPECT_EQ(run.status, qev::harness::kExitOk) << run.err;
  EXPECT_EQ(read(victim), "not a report");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(report)));
  EXPECT_NE(read(report).find("<testcase classname=\"r::tests\" name=\"passes\""),
            std::string::npos)
      << read(report);
}

// Where the case below plants a link during the run, and to what.
fs::path g_plant_link_at;
fs::path g_plant_link_to;

void plants_a_link_at_the_report() {
  std::error_code ec;
  fs::create_symlink(g_plant_link_to, g_plant_link_at, ec);
  CASE_CHECK(!ec, "cannot plant the link: " + ec.message());
}

// A link that appears at the report's name during the run, after the start
// of the run cleared the name, is replaced by the report as well: the end
// of the run writes a new file and renames it over the name.
TEST_F(HarnessJunit, LinkPlantedDuringTheRunIsReplacedNotWrittenThrough) {
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "not a report";
  const fs::path report = dir_ / "report.xml";
  if (auto made = qev::platform::make_symlink(victim, dir_ / "probe"); !made)
    GTEST_SKIP() << "cannot make a symbolic link here: "
                 << qev::platform::no_link_reason(made.error());
  fs::remove(dir_ / "probe");
  g_plant_link_at = report;
  g_plant_link_to = victim;
  constexpr Case kPlanting[] = {{"plant::link_at_the_report", plants_a_link_at_the_report}};
  const RunOutput run = test_support::run_cases(kPlanting, {"--junit", report.string()}, "plant");
  EXPECT_EQ(run.status, qev::harness::kExitOk) << run.out << run.err;
  EXPECT_EQ(read(victim), "not a report");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(report)));
  EXPECT_NE(read(report).find("<testcase classname=\"plant\" name=\"link_at_the_report\""),
            std::string::npos)
      << read(report);
}

// A link that leads nowhere the report could go (nothing there, or a
// directory) is refused before any case runs: following it would make a file
// elsewhere, and it is not the caller's file to remove.
TEST_F(HarnessJunit, LinkToNothingWritableIsAUsageError) {
  fs::create_directory(dir_ / "a-directory");
  for (const char* target : {"nowhere.xml", "a-directory"}) {
    SCOPED_TRACE(target);
    const fs::path report = dir_ / "report.xml";
    if (auto made = qev::platform::make_symlink(dir_ / target, report); !made)
      GTEST_SKIP() << "cannot make a symbolic link here: "
                   << qev::platform::no_link_reason(made.error());
    const RunOutput run = run_report_harness({"--junit", report.string(), "passes"});
    EXPECT_EQ(run.status, qev::harness::kExitUsage);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(report.string()), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(report)));
    EXPECT_FALSE(fs::exists(dir_ / "nowhere.xml"));
    fs::remove(report);
  }
}

#ifndef _WIN32
// A device keeps taking the report, named directly or through a link, and
// neither the device nor the link is replaced.
TEST_F(HarnessJunit, DeviceTakesTheReportDirectlyOrThroughALink) {
  const fs::path link = dir_ / "null.xml";
  ASSERT_TRUE(qev::platform::make_symlink("/dev/null", link));
  for (const fs::path& report : {fs::path("/dev/null"), link}) {
    SCOPED_TRACE(report.string());
    const RunOutput run = run_report_harness({"--junit", report.string(), "passes"});
    EXPECT_EQ(run.status, qev::harness::kExitOk) << run.err;
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null")));
}
#endif

// A socket at the name, or a link to one, takes no report: a report is a
// file, and a socket cannot be opened as one. The run is refused before any
// case runs, saying why, and the socket and the link stay as they were.
TEST_F(HarnessJunit, SocketAtTheNameIsAUsageErrorAndStays) {
  const fs::path socket = dir_ / "s.sock";
  if (auto made = qev::platform::make_socket(socket); !made)
    GTEST_SKIP() << "cannot make a socket here: " << made.error().message();
  const fs::path link = dir_ / "report.xml";
  const bool linked = qev::platform::make_symlink(socket, link).has_value();
  for (const fs::path& report : {socket, link}) {
    if (report == link && !linked) continue;
    SCOPED_TRACE(report.string());
    const RunOutput run = run_report_harness({"--junit", report.string(), "passes"});
    EXPECT_EQ(run.status, qev::harness::kExitUsage);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("cannot open the JUnit report '" + report.string() + "'"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(qev::platform::entry_kind(socket), qev::platform::EntryKind::other);
  }
  if (linked) {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  }
}

// Needs a file whose writes fail: Linux's /dev/full. Windows has no such
// device, and a full disk cannot be made on demand there.
#ifndef _WIN32
TEST_F(HarnessJunit, FailedWriteFailsTheRun) {
  const RunOutput run = run_report_harness({"--junit", "/dev/full", "passes"});
  EXPECT_EQ(run.status, qev::harness::kExitFailed);
  EXPECT_NE(run.out.find("result: 1 passed, 0 failed"), std::string::npos);
  EXPECT_NE(run.err.find("/dev/full"), std::string::npos) << run.err;
}
#endif

// --- where a failure is ------------------------------------------------------

// Each located case names the line of its own check in its message ("line
// N"), taken on the check's own line, so the reports can be held to it
// however the file is formatted.
std::string line_tag(std::source_location here = std::source_location::current()) {
  return "line " + std::to_string(here.line());
}

std::expected<int, std::string> no_value(std::string tag) {
  return std::unexpected(std::move(tag));
}

void located_check() {
  CASE_CHECK(1 > 2, line_tag());
}
void located_check_eq() {
  CASE_CHECK_EQ(1, 2, line_tag());
}
void located_must() {
  (void)CASE_MUST(no_value(line_tag()));
}
void located_fail() {
  qev::harness::fail(line_tag());
}
struct FailsLocatedOnCleanup {
  ~FailsLocatedOnCleanup() { qev::harness::fail_current_case(line_tag()); }
};
void located_cleanup() {
  FailsLocatedOnCleanup cleanup;
}
void unlocated_throw() {
  throw std::runtime_error("not a check");
}

std::atomic<bool> g_release_unlocated{false};
void unlocated_overrun() {
  const auto give_up = qev::platform::monotonic_now() + std::chrono::seconds(60);
  while (!g_release_unlocated && qev::platform::monotonic_now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

constexpr Case kLocated[] = {
    {"where::check", located_check},       {"where::cleanup", located_cleanup},
    {"where::check_eq", located_check_eq}, {"where::fail", located_fail},
    {"where::must", located_must},         {"where::passes", reported_pass},
    {"where::throws", unlocated_throw},    {"where::times_out", unlocated_overrun},
};

// The line a located case's message names.
std::string tagged_line(const std::string& message) {
  const std::size_t at = message.rfind("line ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + 5;
  return message.substr(start, message.find_first_not_of("0123456789", start) - start);
}

// Runs kLocated in `format` with a JUnit report and lets the overrunning
// case go once the run has timed it out.
RunOutput run_located(const std::string& format, const fs::path& junit) {
  g_release_unlocated = false;
  const std::size_t stuck_before = qev::harness::stuck_case_threads();
  const RunOutput run = test_support::run_cases(
      kLocated,
      {"--format", format, "--timeout=0.2", "--test-threads=1", "--junit", junit.string()},
      "where");
  g_release_unlocated = true;
  const auto give_up = qev::platform::monotonic_now() + std::chrono::seconds(30);
  while (qev::harness::stuck_case_threads() > stuck_before &&
         qev::platform::monotonic_now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return run;
}

TEST_F(HarnessJunit, FailedCheckIsLocatedInEveryReportAndOtherFailuresAreNot) {
  const std::string file = std::source_location::current().file_name();
  const fs::path report = dir_ / "report.xml";
  const std::vector<std::string> located = {"check", "check_eq", "cleanup", "fail", "must"};

  const RunOutput json = run_located("json", report);
  EXPECT_EQ(json.status, qev::harness::kExitFailed);
  std::map<std::string, JsonObject> finished;
  for (const JsonObject& event : json_events(json.out)) {
    if (event.at("type") == "test" && event.at("event") != "started")
      finished[event.at("name")] = event;
  }
  ASSERT_EQ(finished.size(), std::size(kLocated)) << json.out;
  std::map<std::string, std::string> lines;  // short name -> line the check is on
  for (const std::string& name : located) {
    SCOPED_TRACE(name);
    const JsonObject& event = finished.at("where::" + name);
    lines[name] = tagged_line(event.at("message"));
    ASSERT_FALSE(lines[name].empty()) << event.at("message");
    EXPECT_EQ(event.at("file"), file);
    EXPECT_EQ(event.at("line"), lines[name]);
  }
  for (const char* name : {"where::passes", "where::throws", "where::times_out"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(finished.at(name).count("file"), 0u);
    EXPECT_EQ(finished.at(name).count("line"), 0u);
  }

  const std::string xml = read(report);
  for (const std::string& name : located) {
    EXPECT_NE(xml.find("<testcase classname=\"where\" name=\"" + name + "\" time=\""),
              std::string::npos)
        << xml;
    const std::size_t start = xml.find("name=\"" + name + "\" ");
    const std::string element = xml.substr(start, xml.find('>', start) - start);
    EXPECT_NE(element.find("\" file=\"" + file + "\" line=\"" + lines[name] + "\""),
              std::string::npos)
        << element;
  }
  for (const char* name : {"passes", "throws", "times_out"}) {
    const std::size_t start = xml.find("name=\"" + std::string(name) + "\" ");
    ASSERT_NE(start, std::string::npos) << xml;
    const std::string element = xml.substr(start, xml.find('>', start) - start);
    EXPECT_EQ(element.find("file="), std::string::npos) << element;
    EXPECT_EQ(element.find("line="), std::string::npos) << element;
  }

  // The pretty failure section keeps each message as it is and gives the
  // place on the line after it.
  const RunOutput pretty = run_located("pretty", report);
  for (const std::string& name : located) {
    const std::string heading = "\n---- where::" + name + " ----\n";
    const std::size_t start = pretty.out.find(heading);
    ASSERT_NE(start, std::string::npos) << pretty.out;
    const std::string message = finished.at("where::" + name).at("message");
    EXPECT_EQ(pretty.out.compare(start + heading.size(), message.size(), message), 0) << pretty.out;
    const std::string at = "\n  at " + file + ":" + lines[name] + "\n";
    EXPECT_EQ(pretty.out.find(at, start + heading.size()), start + heading.size() + message.size())
        << pretty.out;
  }
  EXPECT_NE(pretty.out.find("---- where::throws ----\nuncaught exception: not a check\n\n"),
            std::string::npos)
      << pretty.out;
  EXPECT_NE(pretty.out.find("---- where::times_out ----\ntimed out after 200ms\n\n"),
            std::string::npos)
      << pretty.out;
}

// --- what cases cannot spoil ----------------------------------------------

// A message may quote binary data; the reports carry all of it.
const std::string kNulMessage("before\0after", 12);

void fails_with_nul() {
  qev::harness::fail(kNulMessage);
}

constexpr Case kNulCase[] = {{"r::tests::fails_with_nul", fails_with_nul}};

TEST_F(HarnessJunit, NulByteInAMessageKeepsTheRestInEveryReport) {
  const fs::path report = dir_ / "report.xml";
  for (const char* format : {"pretty", "json"}) {
    SCOPED_TRACE(format);
    std::ostringstream out;
    std::ostringstream err;
    const int status = qev::harness::run(kNulCase, {"--format", format, "--junit", report.string()},
                                         out, err, "nul");
    EXPECT_EQ(status, qev::harness::kExitFailed);
    if (std::string_view(format) == "pretty") {
      EXPECT_NE(out.str().find("---- r::tests::fails_with_nul ----\n" + kNulMessage + "\n"),
                std::string::npos)
          << out.str();
    } else {
      const std::vector<JsonObject> events = json_events(out.str());
      ASSERT_EQ(events.size(), 4u) << out.str();
      EXPECT_EQ(events[2].at("message"), kNulMessage);
    }
    // XML 1.0 cannot carry a NUL at all; it stands in as U+FFFD.
    EXPECT_NE(read(report).find("message=\"before\xEF\xBF\xBD"
                                "after\">before\xEF\xBF\xBD"
                                "after<"),
              std::string::npos)
        << read(report);
  }
}

// A decimal comma and digit grouping, as many locales have them.
struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '\''; }
  std::string do_grouping() const override { return "\1"; }
};

std::ostream* g_case_stream = nullptr;  // the stream the harness reports to

// Leaves everything a case can change on a stream changed, and the global
// locale too (new streams take it).
void leaves_the_stream_formatted() {
  *g_case_stream << std::hex << std::showbase << std::uppercase << std::setw(40)
                 << std::setfill('*') << std::left;
  g_case_stream->imbue(std::locale(std::locale::classic(), new CommaPunct));
  std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
}

void compares_numbers_after_that() {
  CASE_CHECK_EQ(1500, 2.5);
}

constexpr Case kFormatting[] = {
    {"f::a_leaves_the_stream_formatted", leaves_the_stream_formatted},
    {"f::b_compares_numbers_after_that", compares_numbers_after_that},
    {"f::c_passes", reported_pass},
};

// Puts the global locale back when the test ends.
struct GlobalLocaleGuard {
  std::locale saved = std::locale();
  ~GlobalLocaleGuard() { std::locale::global(saved); }
};

bool is_decimal(std::string_view text, std::size_t fraction_digits) {
  const std::size_t dot = text.find('.');
  if (dot == 0 || dot == std::string_view::npos || text.size() - dot - 1 != fraction_digits)
    return false;
  return text.find_first_not_of("0123456789.") == std::string_view::npos;
}

TEST(HarnessStreamState, CasesChangingTheStreamOrLocaleDoNotChangeTheReport) {
  const GlobalLocaleGuard guard;
  for (const char* format : {"pretty", "json"}) {
    SCOPED_TRACE(format);
    std::ostringstream out;
    std::ostringstream err;
    g_case_stream = &out;
    const int status =
        qev::harness::run(kFormatting, {"--test-threads=1", "--format", format}, out, err, "fmt");
    std::locale::global(guard.saved);
    EXPECT_EQ(status, qev::harness::kExitFailed);
    const std::string text = out.str();
    if (std::string_view(format) == "pretty") {
      EXPECT_NE(text.find("\ntest f::c_passes ... ok\n"), std::string::npos) << text;
      EXPECT_NE(text.find("check failed: 1500 == 2.5\n  left: 1500\n right: 2.5\n"),
                std::string::npos)
          << text;
      EXPECT_TRUE(text.ends_with(" failed\n")) << text;
      const std::size_t finished = text.find("0 filtered out; finished in ");
      ASSERT_NE(finished, std::string::npos) << text;
      const std::size_t start = finished + std::string_view("0 filtered out; finished in ").size();
      EXPECT_TRUE(is_decimal(text.substr(start, text.find("s\n", start) - start), 2)) << text;
      EXPECT_TRUE(text.ends_with("s\nresult: 2 passed, 1 failed\n")) << text;
    } else {
      const std::vector<JsonObject> events = json_events(text);
      ASSERT_EQ(events.size(), 8u) << text;
      for (std::size_t i : {2u, 4u, 6u}) EXPECT_TRUE(is_decimal(events[i].at("exec_time"), 6));
      EXPECT_EQ(events[7].at("passed"), "2");
      EXPECT_EQ(events[7].at("failed"), "1");
      EXPECT_TRUE(is_decimal(events[7].at("exec_time"), 6)) << text;
    }
  }
}

}  // namespace
