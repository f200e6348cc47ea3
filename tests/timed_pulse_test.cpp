#include "qev/live/timed_pulse.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "child_process.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/os.hpp"

namespace {

namespace fs = std::filesystem;
using qev::live::timed_pulse::is_msys_mangled;
using qev::live::timed_pulse::resolve_body;

TEST(MsysGuard, Edges) {
  struct Row {
    std::string text;
    bool mangled;
  };
  const Row rows[] = {
      {"  /usr/bin", true},               // leading blanks skipped
      {"\t\n /usr/x", true},              //
      {"\xc2\xa0/usr/x", true},           // NO-BREAK SPACE is white space
      {"\xe3\x80\x80/c/x", true},         // IDEOGRAPHIC SPACE too
      {"\xe2\x80\x8b/usr/x", false},      // ZERO WIDTH SPACE is not
      {"/usr/bin ", true},                // trailing blanks stay, harmless
      {"C:/", false},                     // exactly three bytes, nothing after
      {"C:", false},                      //
      {"", false},                        //
      {"   ", false},                     //
      {"C:/Program Files/Git/x", true},   //
      {"c:/Program Files/Git/x", true},   // the drive letter in either case
      {"C:/program files/git/x", false},  // the Git prefix is case-sensitive
      {"C:/Program Files/Git", false},    // needs the trailing slash
      {"C:/Tools/CLAUDE", true},          // fragments after lower-casing
      {"C:/x/JEP-plan", true},            //
      {"C:/x/QEV:live", true},            //
      {"C:/qev:x", false},                // "/qev:" needs its slash, from the rest
      {"C:/Users/me/notes", false},       // drive-rooted, nothing else
      {"C:\\Users\\jep-x", false},        // backslashes are no drive root here
      {"1:/jep-x", false},                // a digit is no drive letter
      {"C:/usr/x", false},                // drive-rooted never matches the roots
      {"/usr", false},                    //
      {"/mingw64", false},                //
      {"/mingw32/bin", true},             //
      {"/e/x", false},                    // only /c/ and /d/
      {"/C/x", false},                    // lower case only
      {"/d/", true},                      //
      {"//jep-plan-phase 19", false},     //
      {"/jep-plan-phase 19", false},      //
      {"x/usr/y", false},                 //
      {"\xff/usr/", false},               // an invalid byte is not white space
  };
  for (const Row& row : rows)
    EXPECT_EQ(is_msys_mangled(row.text), row.mangled) << testing::PrintToString(row.text);
}

class ResolveBody : public ::testing::Test {
 protected:
  qev::case_guards::ScratchDir scratch_;

  std::string file(const char* name, const std::string& content) {
    const fs::path p = scratch_.path() / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }
};

TEST_F(ResolveBody, WordsWinAndKeepTheirWhiteSpace) {
  const std::string f = file("body.txt", "from file");
  const std::vector<std::string> words{"  hello", "", "world \n"};
  EXPECT_EQ(resolve_body(words, f), "  hello  world \n");
  EXPECT_EQ(resolve_body(std::vector<std::string>{"x"}, std::string("/no/such/file")), "x");
}

TEST_F(ResolveBody, FromFile) {
  struct Row {
    const char* label;
    std::vector<std::string> words;
    std::string content;
    std::string body;
  };
  const Row rows[] = {
      {"blank words count as none", {" ", "\t"}, "from file\n", "from file"},
      {"all trailing line breaks go", {}, "a\r\n\r\n\n", "a"},
      {"inner line breaks stay", {}, "a\r\nb\n", "a\r\nb"},
      {"spaces before the final line break stay", {}, "   \n", "   "},
      {"leading line breaks stay", {}, "\n\na", "\n\na"},
      {"no final line break", {}, "plain", "plain"},
  };
  for (const Row& row : rows) {
    const std::string f = file("body.txt", row.content);
    EXPECT_EQ(resolve_body(row.words, f), row.body) << row.label;
  }
}

TEST_F(ResolveBody, FileErrors) {
  const std::string breaks = file("breaks.txt", "\r\n\n\r");
  EXPECT_EQ(resolve_body({}, breaks).error().message,
            "TIMED-PULSE-INVALID: message file " + breaks + " is empty");
  const std::string empty = file("empty.txt", "");
  EXPECT_EQ(resolve_body({}, empty).error().message,
            "TIMED-PULSE-INVALID: message file " + empty + " is empty");

  const std::string missing = "no/such/../file.txt";  // named exactly as given
  EXPECT_EQ(resolve_body({}, missing).error().message,
            "TIMED-PULSE-INVALID: cannot read message file " + missing + ": " +
                std::make_error_code(std::errc::no_such_file_or_directory).message());

  const std::string dir = scratch_.path().string();
  EXPECT_EQ(resolve_body({}, dir).error().message,
            "TIMED-PULSE-INVALID: cannot read message file " + dir + ": " +
                std::make_error_code(std::errc::is_a_directory).message());

  const std::string latin1 = file("latin1.txt", "caf\xe9\n");
  EXPECT_EQ(resolve_body({}, latin1).error().message,
            "TIMED-PULSE-INVALID: cannot read message file " + latin1 + ": " +
                std::make_error_code(std::errc::illegal_byte_sequence).message());
}

// Standard input is only read in a child process of its own.
class ResolveBodyProcess : public ResolveBody {
 protected:
  static test_support::ChildOutput run(const std::vector<std::string>& args,
                                       const std::string& input) {
    return test_support::run_with_input(QEV_TEST_BIN_DIR + "/resolve_body_cli" QEV_EXE_SUFFIX, args,
                                        input);
  }
};

TEST_F(ResolveBodyProcess, StandardInput) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  const std::string breaks = file("breaks.txt", "\n\n");
  const std::string good = file("good.txt", "from file\n");
  const std::string no_body =
      "TIMED-PULSE-INVALID: no message body. Provide positional args, --message-file <path>, or "
      "pipe on stdin.";
  const Row rows[] = {
      {"piped body", {}, "from stdin\r\n", 0, "from stdin"},
      {"blank words fall through to stdin", {"  "}, " body \n\n", 0, " body "},
      {"empty stdin", {}, "", 1, no_body},
      {"stdin of line breaks", {}, "\r\n\n", 1, no_body},
      {"words win over stdin", {"w"}, "ignored", 0, "w"},
      {"file wins over stdin", {"--message-file", good}, "ignored", 0, "from file"},
      {"empty file: no fallback to stdin",
       {"--message-file", breaks},
       "would be a body",
       1,
       "TIMED-PULSE-INVALID: message file " + breaks + " is empty"},
      {"stdin not UTF-8",
       {},
       "\xc3\x28",
       1,
       "TIMED-PULSE-INVALID: stdin read failed: " +
           std::make_error_code(std::errc::illegal_byte_sequence).message()},
  };
  for (const Row& row : rows) {
    const auto child = run(row.args, row.input);
    ASSERT_TRUE(child.started) << row.label;
    EXPECT_EQ(child.status, row.status) << row.label;
    EXPECT_EQ(child.out, row.out) << row.label;
  }
}

}  // namespace
