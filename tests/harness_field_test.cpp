// What a run says about where it ran, --version, and --retries: the
// self-check and tests/programs/harness_demo run as child processes, the
// options' edges in this process.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "harness_run.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/harness/check.hpp"
#include "selfcheck/harness/runner.hpp"
#include "selfcheck/platform/os.hpp"
#include "selfcheck/platform/process.hpp"
#include "selfcheck/platform/system_facts.hpp"
#include "selfcheck/platform/temp_dir.hpp"
#include "xml_structure.hpp"

namespace {

namespace fs = std::filesystem;

// How the self-check names its SQLite: the release, then the start of the
// source id of the copy compiled in, the same copy this program links.
std::string selfcheck_sqlite_pattern() {
  const std::string id = sqlite3_sourceid();
  const std::string check = id.substr(id.rfind(' ') + 1, 12);
  return R"(3\.[0-9]+\.[0-9]+ own copy )" + check;
}

// A case of the self-check that needs neither a scratch directory nor the
// environment, so that it passes whatever the temporary directory is.
constexpr const char* kPlainCase =
    "common::types::tests::perch_state_capsule_roundtrips_as_lowercase";

using FieldRun = test_support::ChildRun;

// A file with "\r\n" read as "\n", as a Windows console program writes them.
std::string field_read_text(const fs::path& file) {
  return test_support::plain_line_ends(test_support::read_text(file));
}

std::string field_demo() {
  return test_support::harness_demo_program().string();
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// Runs `program` with `args` and the environment variables `settings` set
// for it, and waits (at most two minutes, then kills it).
FieldRun field_run(const std::string& program, const std::vector<std::string>& args,
                   const Settings& settings = {}) {
  return test_support::run_child(fs::path(program), args, {.env = settings});
}

std::vector<std::string> field_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The version in the project's CMakeLists.txt, the one place it is set.
std::string project_version() {
  const std::string cmake = field_read_text(fs::path(QEV_SOURCE_DIR) / "CMakeLists.txt");
  std::smatch match;
  if (!std::regex_search(cmake, match, std::regex(R"(project\(qev VERSION ([0-9.]+))"))) return "";
  return match[1];
}

std::string xml_unescape(std::string text) {
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : entities) {
    for (std::size_t at = text.find(entity); at != std::string::npos;
         at = text.find(entity, at + 1)) {
      text.replace(at, entity.size(), character);
    }
  }
  return text;
}

// The <property> names and values of a JUnit report.
std::map<std::string, std::string> junit_property_values(const std::string& xml) {
  std::map<std::string, std::string> properties;
  const std::regex property(R"re(<property name="([^"]*)" value="([^"]*)"/>)re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), property);
       it != std::sregex_iterator(); ++it) {
    properties[xml_unescape((*it)[1])] = xml_unescape((*it)[2]);
  }
  return properties;
}

// The first event of a --format json run, which names the environment.
nlohmann::json environment_event(const std::string& out) {
  const nlohmann::json event = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  EXPECT_TRUE(event.is_object() && event.value("type", "") == "environment") << out;
  return event;
}

class HarnessField : public testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::make_test_dir("harness-field"); }
  void TearDown() override { test_support::remove_test_dir(dir_); }
  std::string in_dir(const std::string& name) const {
    return qev::platform::path_to_utf8(dir_ / name).value();
  }
  fs::path dir_;
};

// --- the run's environment -------------------------------------------------

TEST_F(HarnessField, PrettyRunOpensWithTwoLinesNamingTheMachine) {
  const FieldRun run = field_run(QEV_SELFCHECK, {"--test-threads=2", "--exact", kPlainCase});
  ASSERT_TRUE(run.exited) << run.how << "\n" << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = field_lines(run.out);
  ASSERT_GE(lines.size(), 3u) << run.out;
  const std::string system = qev::selfcheck::platform::kIsWindows ? "Windows" : "Linux";
  const std::string wine =
      qev::selfcheck::platform::running_under_wine() ? R"( \(Wine [^ ]+ on .+\))" : "";
  const std::regex headline("zib-selfcheck " + project_version() + " \\(SQLite " +
                            selfcheck_sqlite_pattern() + "\\) on " + system + " [^ ]+" + wine +
                            " [A-Za-z0-9_]+, 2 threads");
  EXPECT_TRUE(std::regex_match(lines[0], headline)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(temporary directory .+ \(.+\))")))
      << lines[1];
  EXPECT_EQ(lines[2], "running 1 case");
  EXPECT_EQ(lines.back(), "result: 1 passed, 0 failed");
}

// The JSON event and the JUnit properties of one run hold the same facts.
TEST_F(HarnessField, JsonEventAndJunitPropertiesCarryTheSameFacts) {
  const std::string report = in_dir("r.xml");
  const FieldRun run =
      field_run(QEV_SELFCHECK, {"--format", "json", "--junit", report, "--test-threads=3",
                                "--shuffle-seed", "5", "--exact", kPlainCase});
  ASSERT_TRUE(run.exited) << run.how << "\n" << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const nlohmann::json event = environment_event(run.out);
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event["event"], "facts");
  EXPECT_EQ(event["program"], "zib-selfcheck");
  EXPECT_EQ(event["version"], project_version());
  EXPECT_TRUE(
      std::regex_match(event.value("sqlite_version", ""), std::regex(selfcheck_sqlite_pattern())))
      << event;
  EXPECT_EQ(event["os"], qev::selfcheck::platform::kIsWindows ? "Windows" : "Linux");
  EXPECT_EQ(event.contains("wine_version"), qev::selfcheck::platform::running_under_wine())
      << event;
  EXPECT_EQ(event.contains("wine_host"), qev::selfcheck::platform::running_under_wine()) << event;
  for (const char* name : {"os_version", "arch", "temp_dir", "temp_fs"}) {
    ASSERT_TRUE(event.contains(name) && event[name].is_string()) << name << " in " << event;
    EXPECT_FALSE(event[name].get<std::string>().empty()) << name;
    EXPECT_FALSE(event[name].get<std::string>().starts_with("unknown")) << name << " " << event;
  }
  EXPECT_EQ(event["threads"], 3);
  EXPECT_EQ(event["shuffle_seed"], 5);

  const std::string xml = field_read_text(dir_ / "r.xml");
  EXPECT_EQ(test_support::xml_structure_error(xml), "") << xml;
  EXPECT_LT(xml.find("<properties>"), xml.find("<testcase ")) << xml;
  std::map<std::string, std::string> from_json;
  for (const auto& [name, value] : event.items()) {
    if (name != "type" && name != "event")
      from_json[name] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  EXPECT_EQ(junit_property_values(xml), from_json) << xml;
}

// The file system named is the one of the temporary directory the run uses.
TEST_F(HarnessField, TempFileSystemIsTheTemporaryDirectorysOwn) {
  std::string dir;
  std::string type;
  if (qev::selfcheck::platform::kIsWindows) {
    // Wine names its C: drive NTFS whatever the Unix file system under it;
    // Windows' own system drive is NTFS too.
    dir = "C:\\windows";
    type = "NTFS";
  } else {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
    dir = "/dev/shm";
    type = "tmpfs";
  }
  const FieldRun run = field_run(QEV_SELFCHECK, {"--format=json", "--exact", kPlainCase},
                                 {{"TMPDIR", dir}, {"TMP", dir}, {"TEMP", dir}});
  ASSERT_TRUE(run.exited) << run.how << "\n" << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const nlohmann::json event = environment_event(run.out);
  EXPECT_EQ(event.value("temp_dir", ""), dir) << event;
  EXPECT_EQ(event.value("temp_fs", ""), type) << event;
}

// A temporary directory that is not there is a fact that cannot be had; the
// run says so and goes on.
TEST_F(HarnessField, AFactThatCannotBeHadDoesNotFailTheRun) {
  const std::string missing = in_dir("not-there");
  const FieldRun run = field_run(QEV_SELFCHECK, {"--exact", kPlainCase},
                                 {{"TMPDIR", missing}, {"TMP", missing}, {"TEMP", missing}});
  ASSERT_TRUE(run.exited) << run.how << "\n" << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = field_lines(run.out);
  ASSERT_GE(lines.size(), 2u) << run.out;
  EXPECT_TRUE(lines[1].starts_with("temporary directory ")) << lines[1];
  EXPECT_NE(lines[1].find("(unknown ("), std::string::npos) << lines[1];
  EXPECT_EQ(lines.back(), "result: 1 passed, 0 failed");
}

TEST_F(HarnessField, VersionIsOneLineFromTheProjectsVersion) {
  const FieldRun run = field_run(QEV_SELFCHECK, {"--version"});
  ASSERT_TRUE(run.exited) << run.how;
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(
      std::regex_match(run.out, std::regex("zib-selfcheck " + project_version() + " \\(SQLite " +
                                           selfcheck_sqlite_pattern() + "\\)\n")))
      << run.out;
  EXPECT_EQ(run.err, "");
}

// --list, --help and --version print what they always did, and a child of
// --isolate does not repeat the facts in the output shown with its failure.
TEST_F(HarnessField, OnlyARunNamesItsEnvironment) {
  for (const char* option : {"--list", "--help", "--version"}) {
    const FieldRun run = field_run(QEV_SELFCHECK, {option});
    EXPECT_EQ(run.status, 0) << option;
    EXPECT_EQ(run.out.find("temporary directory"), std::string::npos) << option << "\n" << run.out;
    EXPECT_EQ(run.out.find(" on " +
                           std::string(qev::selfcheck::platform::kIsWindows ? "Windows" : "Linux")),
              std::string::npos)
        << option << "\n"
        << run.out;
  }
  const FieldRun isolated =
      field_run(field_demo(), {"--isolate", "--exact", "iso::prints_and_fails"});
  EXPECT_EQ(isolated.status, 101) << isolated.how;
  const std::size_t first = isolated.out.find("temporary directory ");
  EXPECT_EQ(first, isolated.out.find("\ntemporary directory ") + 1) << isolated.out;
  EXPECT_EQ(isolated.out.find("temporary directory ", first + 1), std::string::npos)
      << isolated.out;
  EXPECT_NE(isolated.out.find("output of the child process:\nsaid on standard output\n"),
            std::string::npos)
      << isolated.out;
}

TEST(HarnessFileSystemType, IsTheSystemsNameForKnownDirectories) {
  struct Known {
    std::string dir;
    std::string type;
  };
  const std::vector<Known> known =
      qev::selfcheck::platform::kIsWindows
          ? std::vector<Known>{{"C:\\", "NTFS"}}
          : std::vector<Known>{{"/dev/shm", "tmpfs"}, {"/proc", "proc"}, {"/sys", "sysfs"}};
  for (const Known& k : known) {
    const fs::path dir = qev::platform::path_from_utf8(k.dir).value();
    if (!fs::is_directory(dir)) continue;
    EXPECT_EQ(qev::selfcheck::platform::file_system_type(dir), k.type) << k.dir;
  }
  const std::string missing = qev::selfcheck::platform::file_system_type(
      qev::platform::path_from_utf8(qev::selfcheck::platform::kIsWindows ? "Q:\\no\\such\\dir"
                                                                         : "/no/such/dir")
          .value());
  EXPECT_TRUE(missing.starts_with("unknown (")) << missing;
}

// --- retries ----------------------------------------------------------------

struct RetryRow {
  std::vector<std::string> args;
  int status;
  std::string line;     // a result line the pretty report holds
  std::string summary;  // its last line
  std::vector<std::pair<std::string, std::size_t>> elements;  // JUnit elements and their count
};

class HarnessRetries : public testing::TestWithParam<RetryRow> {};

std::size_t field_count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_P(HarnessRetries, ReportFlakyCasesAndEveryFailedTry) {
  const RetryRow& row = GetParam();
  qev::case_guards::ScratchDir scratch;
  const std::string report = qev::platform::path_to_utf8(scratch.path() / "r.xml").value();
  const std::string tried = qev::platform::path_to_utf8(scratch.path() / "tried").value();
  std::vector<std::string> args = {"--junit", report};
  args.insert(args.end(), row.args.begin(), row.args.end());
  const FieldRun run = field_run(field_demo(), args, {{"HARNESS_DEMO_TRIED", tried}});
  ASSERT_TRUE(run.exited) << run.how << "\n" << run.out << run.err;
  EXPECT_EQ(run.status, row.status) << run.out << run.err;
  EXPECT_NE(run.out.find("\n" + row.line + "\n"), std::string::npos) << run.out;
  const std::vector<std::string> lines = field_lines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), row.summary) << run.out;

  const std::string xml = field_read_text(scratch.path() / "r.xml");
  EXPECT_EQ(test_support::xml_structure_error(xml), "") << xml;
  for (const auto& [element, count] : row.elements) {
    EXPECT_EQ(field_count_of(xml, "<" + element + " ") + field_count_of(xml, "<" + element + ">"),
              count)
        << element << "\n"
        << xml;
  }
  // The first failure comes before the reruns, where Surefire puts it.
  if (field_count_of(xml, "<rerun") > 0) {
    EXPECT_LT(xml.find("<failure "), xml.find("<rerun")) << xml;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Demo, HarnessRetries,
    testing::Values(
        RetryRow{{"--retries", "2", "--exact", "retry::fails_first_try", "demo::passes"},
                 0,
                 "test retry::fails_first_try ... FLAKY (passed on try 2 of 3)",
                 "result: 1 passed, 0 failed, 1 flaky",
                 {{"flakyFailure", 1}, {"failure", 0}, {"rerunFailure", 0}, {"stackTrace", 1}}},
        RetryRow{{"--retries=2", "--exact", "demo::fails_check", "demo::passes"},
                 101,
                 "test demo::fails_check ... FAILED (try 3 of 3)",
                 "result: 1 passed, 1 failed, 0 flaky",
                 {{"failure", 1}, {"rerunFailure", 2}, {"flakyFailure", 0}}},
        // A crash is retried in a child of its own.
        RetryRow{{"--isolate", "--retries", "1", "--exact", "retry::crashes_first_try"},
                 0,
                 "test retry::crashes_first_try ... FLAKY (passed on try 2 of 2)",
                 "result: 0 passed, 0 failed, 1 flaky",
                 {{"flakyError", 1}, {"failure", 0}}},
        RetryRow{{"--isolate", "--retries", "1", "--exact", "demo::crashes"},
                 101,
                 "test demo::crashes ... FAILED (try 2 of 2)",
                 "result: 0 passed, 1 failed, 0 flaky",
                 {{"failure", 1}, {"rerunError", 1}}},
        // Without --retries a first failure fails, and the summary is as it was.
        RetryRow{{"--exact", "retry::fails_first_try"},
                 101,
                 "test retry::fails_first_try ... FAILED",
                 "result: 0 passed, 1 failed",
                 {{"failure", 1}, {"flakyFailure", 0}, {"rerunFailure", 0}}}));

// In this process: a case that passes on its third try, one that never does.
std::atomic<int> field_tries{0};

void field_passes_on_third_try() {
  CASE_CHECK(++field_tries >= 3, "not yet");
}

void field_always_fails() {
  CASE_CHECK(false, "never");
}

constexpr qev::harness::Case kRetryCases[] = {
    {"f::always_fails", field_always_fails},
    {"f::passes_on_third_try", field_passes_on_third_try},
};

TEST(HarnessRetryEvents, JsonHasAnEventPerFailedTry) {
  field_tries = 0;
  const test_support::RunOutput run = test_support::run_cases(
      kRetryCases, {"--format=json", "--test-threads=1", "--retries=3"}, "f");
  EXPECT_EQ(run.status, qev::harness::kExitFailed);
  std::vector<nlohmann::json> events;
  for (const std::string& line : field_lines(run.out))
    events.push_back(nlohmann::json::parse(line));
  std::map<std::string, std::vector<int>> tries_failed;
  std::map<std::string, nlohmann::json> finished;
  for (const nlohmann::json& event : events) {
    if (event["type"] != "test" || event["event"] == "started") continue;
    const std::string name = event["name"];
    if (event["event"] == "try_failed") {
      EXPECT_EQ(event["of"], 4) << event;
      EXPECT_TRUE(event.contains("message") && event.contains("line")) << event;
      tries_failed[name].push_back(event["try"].get<int>());
    } else {
      finished[name] = event;
    }
  }
  EXPECT_EQ(tries_failed["f::always_fails"], (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(tries_failed["f::passes_on_third_try"], (std::vector<int>{1, 2}));
  EXPECT_EQ(finished["f::always_fails"]["event"], "failed");
  EXPECT_EQ(finished["f::always_fails"]["tries"], 4);
  EXPECT_EQ(finished["f::always_fails"]["message"], "never");
  EXPECT_EQ(finished["f::passes_on_third_try"]["event"], "flaky");
  EXPECT_EQ(finished["f::passes_on_third_try"]["tries"], 3);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "suite");
  EXPECT_EQ(events.back()["passed"], 0);
  EXPECT_EQ(events.back()["failed"], 1);
  EXPECT_EQ(events.back()["flaky"], 1);
}

TEST(HarnessRetryEvents, PrettyReportGivesEachTrysFailure) {
  field_tries = 0;
  const test_support::RunOutput run =
      test_support::run_cases(kRetryCases, {"--test-threads=1", "--retries=2"}, "f");
  EXPECT_EQ(run.status, qev::harness::kExitFailed);
  for (const char* part : {"test f::always_fails ... FAILED (try 1 of 3), retrying\n",
                           "test f::always_fails ... FAILED (try 3 of 3)\n",
                           "\n---- f::always_fails (try 2 of 3) ----\nnever\n",
                           "\n---- f::passes_on_third_try (try 1 of 3) ----\nnot yet\n",
                           "\nflaky:\n    f::passes_on_third_try (passed on try 3 of 3)\n",
                           "\nresult: 0 passed, 1 failed, 1 flaky\n"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n---\n" << run.out;
  }
}

TEST(HarnessRetryEvents, BadRetriesAreRefusedInOneLine) {
  const std::vector<std::string> refused[] = {
      {"--retries=1", "--repeat=2"},
      {"--until-fail", "--retries", "1"},
      {"--retries", "101"},
      {"--retries", "-1"},
      {"--retries"},
  };
  for (const std::vector<std::string>& args : refused) {
    const test_support::RunOutput run = test_support::run_cases(kRetryCases, args, "f");
    EXPECT_EQ(run.status, qev::harness::kExitUsage) << args[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("--retries"), std::string::npos) << run.err;
  }
}

}  // namespace
