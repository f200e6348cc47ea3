// What a public header's comment shows the code giving (an output, a
// message, a value) must be what the code gives now. The examples are
// compiled by the install check; this compares what their comments, and the
// headers' prose, quote.
//
// The test finds the quotes itself, so that a new one cannot go unchecked:
//   - in an `Example:` block, the comment after a line of code (what that
//     line prints, or the value it gives), and a comment line of its own
//     that reads "NAME == VALUE";
//   - anywhere else in a header's comments, a text in double quotes that
//     holds a space: a message, not a name (`code spans` left out).
// Each one must be part of a claim in the table below, which gives the claim
// as the header shows it and what the code gives for it now; in a claim,
// "..." and "<...>" stand for any text. The few quoted texts that show no
// output of the library are listed, with the reason, in kNotOutputs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_test_support.hpp"
#include "qev/common/duration.hpp"
#include "qev/common/fatal.hpp"
#include "qev/common/handoff.hpp"
#include "qev/common/id_validate.hpp"
#include "qev/common/internal/spool_store.hpp"
#include "qev/common/quazo.hpp"
#include "qev/common/read_error.hpp"
#include "qev/common/spool.hpp"
#include "qev/common/types.hpp"
#include "qev/common/wrapper_state.hpp"
#include "qev/common/zibery.hpp"
#include "qev/errors.hpp"
#include "qev/live/timed_pulse.hpp"
#include "qev/live/wrapper/echo_fire.hpp"
#include "qev/live/wrapper/wrapper.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/zib/poll.hpp"
#include "qev/zib/resume.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/os.hpp"

namespace {
namespace header_quotes {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;

// ---- finding the quotes ----

struct Header {
  std::string name;                 // as included: "qev/common/spool.hpp"
  std::string comments;             // the text of every comment, joined by single spaces
  std::vector<std::string> claims;  // what the examples' comments show
  std::vector<std::string> quotes;  // the quoted texts with a space elsewhere, quotes kept
};

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Where the comment in a line of C++ begins (the first "//" outside a string
// or character literal), or npos.
std::size_t comment_start(const std::string& code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == 'R' && code.compare(i + 1, 2, "\"(") == 0) {
      const std::size_t end = code.find(")\"", i + 3);
      if (end == std::string::npos) return std::string::npos;
      i = end + 1;
    } else if (c == '"' || c == '\'') {
      for (++i; i < code.size() && code[i] != c; ++i) {
        if (code[i] == '\\') ++i;
      }
    } else if (code.compare(i, 2, "//") == 0) {
      return i;
    }
  }
  return std::string::npos;
}

// The double-quoted texts of `prose` that hold a space, with their quotes.
std::vector<std::string> spaced_quotes(std::string prose) {
  prose = std::regex_replace(prose, std::regex("`[^`]*`"), " ");
  std::vector<std::string> found;
  for (std::size_t i = prose.find('"'); i != std::string::npos; i = prose.find('"', i + 1)) {
    std::size_t end = i + 1;
    while (end < prose.size() && prose[end] != '"') end += prose[end] == '\\' ? 2 : 1;
    if (end >= prose.size()) break;
    const std::string quote = prose.substr(i, end - i + 1);
    if (quote.find(' ') != std::string::npos) found.push_back(quote);
    i = end;
  }
  return found;
}

Header read_header(const fs::path& file, const std::string& name) {
  Header header{name, "", {}, {}};
  std::istringstream lines(test_support::read_text(file));
  std::string prose;  // the comment lines read since the last line of code
  bool in_example = false;
  const auto end_prose = [&] {
    for (std::string& quote : spaced_quotes(prose)) header.quotes.push_back(std::move(quote));
    prose.clear();
  };
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t at = comment_start(line);
    if (at == std::string::npos) {
      end_prose();
      in_example = false;
      continue;
    }
    const std::string comment = line.substr(at + 2);
    header.comments += " " + trimmed(comment);
    if (at != 0) {  // a comment after code
      end_prose();
      prose = comment;
      end_prose();
      continue;
    }
    if (comment == " Example:") {
      in_example = true;
      continue;
    }
    if (in_example && comment.starts_with("   ")) {
      const std::string code = comment.substr(3);
      const std::size_t inner = comment_start(code);
      if (inner != std::string::npos && trimmed(code.substr(0, inner)).empty()) {
        // a comment line of the example's own
        const std::string text = trimmed(code.substr(2));
        if (text.find(" == ") != std::string::npos) header.claims.push_back(text);
        prose += " " + text;
      } else if (inner != std::string::npos) {
        header.claims.push_back(trimmed(code.substr(inner + 2)));
      }
      continue;
    }
    in_example = false;
    prose += " " + trimmed(comment);
  }
  end_prose();
  header.comments = std::regex_replace(header.comments, std::regex(" +"), " ");
  return header;
}

std::vector<Header> public_headers() {
  const fs::path root = fs::path(QEV_SOURCE_DIR) / "src";
  std::vector<Header> headers;
  for (const auto& entry : fs::recursive_directory_iterator(root / "qev")) {
    const fs::path& path = entry.path();
    const std::string name = path.lexically_relative(root).generic_string();
    if (path.extension() != ".hpp" || name.find("/internal/") != std::string::npos ||
        name.ends_with("_cases.hpp")) {
      continue;
    }
    headers.push_back(read_header(path, name));
  }
  return headers;
}

// Whether `actual` is what `claim` shows, "..." and "<...>" in it standing
// for any text.
bool shows(const std::string& claim, const std::string& actual) {
  static const std::regex kWildcard(R"(\.\.\.|<[^>]*>)");
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern;
  std::size_t done = 0;
  for (auto it = std::sregex_iterator(claim.begin(), claim.end(), kWildcard);
       it != std::sregex_iterator(); ++it) {
    pattern += std::regex_replace(claim.substr(done, it->position() - done), kSpecial, R"(\$&)");
    pattern += R"([\s\S]*)";
    done = it->position() + it->length();
  }
  pattern += std::regex_replace(claim.substr(done), kSpecial, R"(\$&)");
  return std::regex_match(actual, std::regex(pattern));
}

// ---- what the code gives ----

// `text` as a C++ string literal, as the headers quote texts.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "{";
  for (const std::string& text : texts) out += (out.size() > 1 ? ", " : "") + quoted(text);
  return out + "}";
}

// The fixed text of the common::FatalError that `call` raises, without the
// ": <cause>" a fatal failure adds.
std::string fatal_message(const std::function<void()>& call) {
  try {
    call();
  } catch (const qev::common::FatalError& e) {
    const std::string what = e.what();
    return what.substr(0, what.find(": "));
  }
  return "(no FatalError)";
}

void set_env(std::string_view name, const std::string& value) {
  if (!qev::platform::set_env(name, value)) throw std::runtime_error("cannot set the environment");
}

void unset_home_env() {
  for (std::string_view name : {"QEV_HOME", "LOCALAPPDATA", "USERPROFILE"})
    (void)qev::platform::remove_env(name);
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The home's resolver fails on `entry` below a fresh QEV_HOME: a link to
// nowhere stands where the folder must be made.
std::string fatal_below_home(const char* entry, std::string (*resolve)()) {
  qev::case_guards::ScratchDir home;
  fs::create_directory_symlink(home.path() / "nowhere" / "deeper", home.path() / entry);
  set_env("QEV_HOME", home.path().string());
  return fatal_message([&] { (void)resolve(); });
}

struct Claim {
  const char* header;
  std::string claim;  // as the header shows it
  std::function<std::string()> actual;
  bool posix_only = false;  // what the code gives differs on Windows
};

std::vector<Claim> claims() {
  namespace types = qev::common::types;
  namespace ws = qev::common::wrapper_state;
  namespace echo_fire = qev::live::wrapper::echo_fire;
  using qev::common::Duration;
  return {
      {"qev/common/id_validate.hpp", R"(invalid agent identifier "../etc")",
       [] { return diagnostic(qev::common::id_validate::validate_id("../etc").error()); }},
      {"qev/common/id_validate.hpp", R"("invalid agent identifier \"<id, escaped>\"")",
       [] { return quoted(diagnostic(qev::common::id_validate::validate_id("a\"b").error())); }},

      {"qev/common/sql_failure.hpp",
       R"(text == "SQLite failure 5/5 (database is locked): database is locked")",
       [] {
         return "text == " +
                quoted(spool::diagnostic(spool::SqliteFailure{5, 5, "database is locked"}));
       }},
      {"qev/common/sql_failure.hpp",
       R"("SQLite failure <primary>/<extended> (<SQLite's text for the primary code>): <message>")",
       [] {
         return quoted(
             spool::diagnostic(spool::SqliteFailure{14, 14, "unable to open database file"}));
       }},
      {"qev/common/sql_failure.hpp",
       R"("SQLite failure 14/14 (unable to open database file): unable to open database file")",
       [] {
         return quoted(
             spool::diagnostic(spool::SqliteFailure{14, 14, "unable to open database file"}));
       }},

      {"qev/common/spool_error.hpp", R"("SQL usage failure: <what>: <particulars>")",
       [] {
         qev::case_guards::ScratchDir base;
         {
           auto conn = spool::open_spool("bob", base.path()).value();
           (void)conn.execute(
               "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
               "(X'00', 'b', 1, 0)");
         }
         return quoted(spool::peek_all("bob", base.path()).error().message());
       }},

      {"qev/common/spool_error.hpp", R"("...: row 7: column 2 (body) holds a blob, ...")",
       [] {
         qev::case_guards::ScratchDir base;
         {
           auto conn = spool::open_spool("bob", base.path()).value();
           for (int i = 0; i < 6; ++i) {
             (void)conn.execute(
                 "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
                 "('a', 'b', 1, 0)");
           }
           (void)conn.execute(
               "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
               "('a', X'00', 1, 0)");
         }
         return quoted(spool::peek_all("bob", base.path()).error().message());
       }},

      {"qev/common/zibery.hpp", R"("/tmp/home/zibery/bob")",
       [] {
         qev::case_guards::ScratchDir home;
         set_env("QEV_HOME", home.path().string());
         const fs::path dir = qev::common::zibery::agent_dir("bob");
         return quoted("/tmp/home/" + dir.lexically_relative(home.path()).generic_string());
       }},
      {"qev/common/zibery.hpp", R"("Failed to create QEV_HOME directory")",
       [] {
         qev::case_guards::ScratchDir scratch;
         write_file(scratch.path() / "file", "");
         set_env("QEV_HOME", (scratch.path() / "file" / "home").string());
         return quoted(fatal_message([] { (void)qev::common::zibery::qev_home(); }));
       }},
      {"qev/common/zibery.hpp", R"("Failed to create qev home directory")",
       [] {
         qev::case_guards::ScratchDir scratch;
         write_file(scratch.path() / "file", "");
         unset_home_env();
         set_env("LOCALAPPDATA", (scratch.path() / "file").string());
         return quoted(fatal_message([] { (void)qev::common::zibery::qev_home(); }));
       }},
      {"qev/common/zibery.hpp", R"("LOCALAPPDATA or USERPROFILE must be set on Windows")",
       [] {
         unset_home_env();
         return quoted(fatal_message([] { (void)qev::common::zibery::qev_home(); }));
       }},
      {"qev/common/zibery.hpp", R"("Failed to create bin dir")",
       [] {
         return quoted(
             fatal_below_home("bin", [] { return qev::common::zibery::bin_dir().string(); }));
       },
       true},
      {"qev/common/zibery.hpp",
       R"("Agent identifier is not a path: a path cannot hold a NUL character")",
       [] {
         qev::case_guards::ScratchDir home;
         set_env("QEV_HOME", home.path().string());
         try {
           (void)qev::common::zibery::agent_dir(std::string_view("a\0b", 3));
         } catch (const qev::common::FatalError& e) {
           return quoted(e.what());
         }
         return std::string("(no FatalError)");
       }},
      {"qev/common/zibery.hpp", R"("Failed to create zibery directory")",
       [] {
         return quoted(fatal_below_home(
             "zibery", [] { return qev::common::zibery::agent_dir("bob").string(); }));
       },
       true},

      {"qev/common/fatal.hpp", "LOCALAPPDATA or USERPROFILE must be set on Windows",
       [] {
         unset_home_env();
         try {
           (void)qev::common::zibery::qev_home();
         } catch (const qev::common::FatalError& e) {
           return std::string(e.what());
         }
         return std::string("(no FatalError)");
       }},
      {"qev/common/fatal.hpp", R"("<message>: <cause description>")",
       [] {
         qev::case_guards::ScratchDir scratch;
         write_file(scratch.path() / "file", "");
         set_env("QEV_HOME", (scratch.path() / "file" / "home").string());
         try {
           (void)qev::common::zibery::qev_home();
         } catch (const qev::common::FatalError& e) {
           return quoted(e.what());
         }
         return std::string("(no FatalError)");
       }},

      {"qev/common/duration.hpp", "1.5s",
       [] {
         return qev::common::diagnostic(Duration::from_chrono(std::chrono::milliseconds(1500)));
       }},
      {"qev/common/duration.hpp", R"("250ms", "1.5s", "60s", "15m", "1h 2m 3s")",
       [] {
         std::string shown;
         for (const auto ms : {250, 1500, 60'000, 900'000, 3'723'000}) {
           shown += (shown.empty() ? "" : ", ") +
                    quoted(qev::common::diagnostic(
                        Duration::from_chrono(std::chrono::milliseconds(ms))));
         }
         return shown;
       }},

      {"qev/common/read_error.hpp", R"(ReadError(missing field "gen"))",
       [] {
         return diagnostic(
             ws::parse_state(R"({"session_uuid": "u", "last_fresh_launch_epoch": 1})").error());
       }},

      {"qev/common/types.hpp", R"(ReadError(missing field "started"))",
       [] { return diagnostic(types::parse_info_json(R"({"zib_id": "bob"})").error()); }},
      {"qev/common/types.hpp", R"({"zib_id":"bob",...})",
       [] {
         return types::to_json(
             types::InfoJson("bob", "listen", 42, "", types::PerchState::Live, {}));
       }},

      {"qev/common/spool.hpp", R"({"__REPLY_TO__:alice\nhello"})",
       [] {
         qev::case_guards::ScratchDir home;
         qev::case_guards::ScratchDir base;
         set_env("QEV_HOME", home.path().string());
         if (!spool::spool_message("bob", "alice", "hello", base.path())) return std::string();
         return quoted_list(spool::drain_all("bob", base.path()).value());
       }},
      {"qev/common/spool.hpp", R"("System clock before UNIX epoch")",
       [] {
         return quoted(fatal_message([] {
           (void)spool::unix_seconds(
               qev::platform::WallClock::time_point(std::chrono::seconds(-1)));
         }));
       }},
      {"qev/common/spool.hpp", R"("__REPLY_TO__:<from>\n<body>")",
       [] { return quoted(spool::delivery_text("alice", "hello")); }},

      {"qev/common/wrapper_state.hpp",
       R"(WrapperHandoffState { session_uuid: "abc", gen: 42, last_fresh_launch_epoch: 1714000000 })",
       [] {
         return ws::diagnostic(ws::WrapperHandoffState{"abc", 42, 1714000000});
       }},
      {"qev/common/wrapper_state.hpp",
       R"(("wrapper-state.json" -> "wrapper-state.json.tmp", "a.txt" -> "a.json.tmp"), or ".json.tmp" appended to a name without one ("state" -> "state.json.tmp"))",
       [] {
         const auto temp = [](const char* name) {
           return quoted(name) + " -> " + quoted(ws::temp_path_for(name).generic_string());
         };
         return "(" + temp("wrapper-state.json") + ", " + temp("a.txt") +
                "), or \".json.tmp\" appended to a name without one (" + temp("state") + ")";
       }},

      {"qev/common/quazo.hpp", "quazo.exe not found at ... (...)",
       [] {
         qev::case_guards::ScratchDir home;
         set_env("QEV_HOME", home.path().string());
         return diagnostic(qev::common::quazo::QuazoClient::create().error());
       }},
      {"qev/common/quazo.hpp", R"~("<message> (<code's message>)")~",
       [] {
         qev::case_guards::ScratchDir home;
         set_env("QEV_HOME", home.path().string());
         return quoted(diagnostic(qev::common::quazo::QuazoClient::create().error()));
       }},
      {"qev/common/quazo.hpp", R"("quazo.exe not found at <probed path>")",
       [] {
         qev::case_guards::ScratchDir home;
         set_env("QEV_HOME", home.path().string());
         return quoted(qev::common::quazo::QuazoClient::create().error().message);
       }},
      {"qev/common/quazo.hpp", R"("--- [INCOMING] message from <sender> ---\n<body>")",
       [] { return quoted(qev::common::quazo::frame_message("alice", "hello")); }},

      {"qev/common/handoff.hpp", R"(*path == "/opt/qev")",
       [] {
         const auto manifest = nlohmann::ordered_json::parse(
             R"({"plugins": {"qev@plimbo": [{"installPath": "/opt/qev"}]}})");
         return "*path == " + quoted(qev::common::handoff::extract_install_path(manifest).value());
       }},

      {"qev/zib/poll.hpp", R"(argv == {"poll", "bob", "listen", "--live"})",
       [] { return "argv == " + quoted_list(qev::zib::poll::rewrite_argv("bob", true, false)); }},
      {"qev/zib/resume.hpp", "true",
       [] { return std::string(qev::zib::resume::is_worker_perch("bob-w2") ? "true" : "false"); }},

      {"qev/live/wrapper/wrapper.hpp", "60",
       [] {
         qev::live::wrapper::WrapperState state;
         state.pulse_period = 300;
         state.pulse_override = 60;
         return std::to_string(qev::live::wrapper::select_pulse_period(state));
       }},
      {"qev/live/wrapper/wrapper.hpp", "300",
       [] {
         qev::live::wrapper::WrapperState state;
         state.pulse_period = 300;
         state.pulse_override = 60;
         (void)qev::live::wrapper::select_pulse_period(state);
         return std::to_string(qev::live::wrapper::select_pulse_period(state));
       }},
      {"qev/live/wrapper/echo_fire.hpp",
       R"("Fire", "SkipNoSentinel", or "SkipSentinelFresh { remaining: 14m 59.5s }")",
       [] {
         const auto remaining = Duration::from_chrono(std::chrono::milliseconds(899'500));
         return quoted(echo_fire::diagnostic(echo_fire::Fire{})) + ", " +
                quoted(echo_fire::diagnostic(echo_fire::SkipNoSentinel{})) + ", or " +
                quoted(echo_fire::diagnostic(echo_fire::SkipSentinelFresh{remaining}));
       }},

      {"qev/live/timed_pulse.hpp", R"("check the build")",
       [] {
         const std::vector<std::string> words = {"check", "the", "build"};
         return quoted(qev::live::timed_pulse::resolve_body(words, std::nullopt).value());
       }},
      {"qev/live/timed_pulse.hpp", "TIMED-PULSE-INVALID: ...",
       [] {
         qev::case_guards::ScratchDir scratch;
         const std::string missing = (scratch.path() / "missing.txt").string();
         return diagnostic(qev::live::timed_pulse::resolve_body({}, missing).error());
       }},

      {"qev/errors.hpp", R"~("<message> (<category> <value>)")~",
       [] { return quoted(qev::diagnostic(std::make_error_code(std::errc::timed_out))); }},
      {"qev/errors.hpp", R"~("Connection timed out (generic 110)")~",
       [] { return quoted(qev::diagnostic(std::make_error_code(std::errc::timed_out))); }, true},
  };
}

// Quoted texts with a space that show no output of the library.
struct NotOutput {
  const char* header;
  const char* quote;
  const char* why;
};
const NotOutput kNotOutputs[] = {
    {"qev/common/types.hpp", R"("%Y-%m-%d %H:%M:%S")", "a pattern of the calendar formatter"},
    {"qev/live/timed_pulse.hpp", R"("/jep-plan-phase 19")", "what a user types"},
    {"qev/live/timed_pulse.hpp", R"("C:/Program Files/Git/jep-plan-phase 19")",
     "what an MSYS shell makes of it"},
    {"qev/live/timed_pulse.hpp", R"("Program Files/Git/")", "a part of such a path"},
};

TEST(Docs, HeaderQuotesAreWhatTheCodeGives) {
  std::lock_guard lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(qev::case_guards::HOME_VARS);
  const std::vector<Header> headers = public_headers();
  ASSERT_GT(headers.size(), 20u);
  const std::vector<Claim> table = claims();

  const auto header_named = [&](const std::string& name) -> const Header* {
    for (const Header& h : headers) {
      if (h.name == name) return &h;
    }
    return nullptr;
  };
  for (const Claim& row : table) {
    SCOPED_TRACE(std::string(row.header) + ": " + row.claim);
    const Header* header = header_named(row.header);
    ASSERT_NE(header, nullptr) << "no such public header";
    EXPECT_NE(header->comments.find(row.claim), std::string::npos)
        << "the header does not show this (any more)";
    if (row.posix_only && qev::selfcheck::platform::kIsWindows) continue;
    const std::string actual = row.actual();
    EXPECT_TRUE(shows(row.claim, actual)) << "the code gives " << actual;
  }

  // Every quote found is a claim of the table, or part of one.
  for (const Header& header : headers) {
    const auto covered = [&](const std::string& text, bool whole) {
      for (const Claim& row : table) {
        if (row.header == header.name &&
            (whole ? row.claim == text : row.claim.find(text) != std::string::npos))
          return true;
      }
      return false;
    };
    for (const std::string& claim : header.claims) {
      EXPECT_TRUE(covered(claim, true))
          << header.name << ": the example shows \"" << claim << "\", which no claim checks";
    }
    for (const std::string& quote : header.quotes) {
      bool listed = false;
      for (const NotOutput& n : kNotOutputs) listed |= n.header == header.name && n.quote == quote;
      EXPECT_TRUE(listed || covered(quote, false))
          << header.name << ": the comment quotes " << quote << ", which no claim checks";
    }
  }
  for (const NotOutput& n : kNotOutputs) {
    const Header* header = header_named(n.header);
    ASSERT_NE(header, nullptr) << n.header;
    EXPECT_NE(header->comments.find(n.quote), std::string::npos)
        << n.header << " no longer quotes " << n.quote << " (" << n.why << ")";
  }
}

// The finder itself, on a header written for it.
TEST(Docs, HeaderQuoteFinderFindsWhatTheExamplesAndTheProseShow) {
  qev::case_guards::ScratchDir scratch;
  write_file(scratch.path() / "probe.hpp",
             "// Says \"a message with spaces\" and \"name\" and `\"in code\"`.\n"
             "//\n"
             "// Example:\n"
             "//   f(\"x // y\");  // printed text\n"
             "//   // result == {\"a\", \"b\"}\n"
             "//   // a note, no claim\n"
             "#pragma once\n"
             "int g();  // \"trailing words\"\n");
  const Header header = read_header(scratch.path() / "probe.hpp", "probe.hpp");
  EXPECT_EQ(header.claims, (std::vector<std::string>{"printed text", R"(result == {"a", "b"})"}));
  EXPECT_EQ(header.quotes,
            (std::vector<std::string>{R"("a message with spaces")", R"("trailing words")"}));
  EXPECT_TRUE(shows("quazo.exe not found at ... (...)", "quazo.exe not found at /x/y (gone)"));
  EXPECT_TRUE(shows(R"("a <b> c")", R"("a anything at all c")"));
  EXPECT_FALSE(shows("exactly this", "exactly that"));
}

}  // namespace header_quotes
}  // namespace
