// The failures a caller of the spool can act on, each brought about for real
// and told apart by its SpoolError predicate alone: a sender that could forge
// the delivery header, a base that is a plain file, a folder the program may
// not write, a store file that is not a database or holds what the spool
// never writes, a base that is not text. (A full disk is in
// fault/spool_disk_full_test.cpp, where the file layer can run out of room.)

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qev/common/internal/spool_store.hpp"
#include "qev/common/spool.hpp"
#include "qev/errors.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/os.hpp"
#include "spool_predicates.hpp"
#include "spool_test_support.hpp"
#include "support/platform/permission_checks.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
using test_support::value_or_fail;

// Every operation on the store of `agent` under `base`, as the error it
// gives (none when it succeeds).
using FailingOp = std::function<std::optional<spool::SpoolError>()>;
std::vector<std::pair<const char*, FailingOp>> every_operation(const char* agent,
                                                               const fs::path& base) {
  auto error_of = [](const auto& result) -> std::optional<spool::SpoolError> {
    if (result) return std::nullopt;
    return result.error();
  };
  return {
      {"spool_message", [=] { return error_of(spool::spool_message(agent, "a", "b", base)); }},
      {"spool_message_deferred",
       [=] { return error_of(spool::spool_message_deferred(agent, "a", "b", base)); }},
      {"pending_count", [=] { return error_of(spool::pending_count(agent, base)); }},
      {"pending_count_non_deferred",
       [=] { return error_of(spool::pending_count_non_deferred(agent, base)); }},
      {"peek_all", [=] { return error_of(spool::peek_all(agent, base)); }},
      {"drain_all", [=] { return error_of(spool::drain_all(agent, base)); }},
      {"drain_non_deferred", [=] { return error_of(spool::drain_non_deferred(agent, base)); }},
      {"drain_one", [=] { return error_of(spool::drain_one(agent, base)); }},
      {"mark_delivered", [=] { return error_of(spool::mark_delivered(agent, {1}, base)); }},
  };
}

class SpoolFailure : public ::testing::Test {
 protected:
  // The enqueues leave their marker under a suite home of the test's own.
  void SetUp() override { ASSERT_TRUE(qev::platform::set_env("QEV_HOME", home_.path().string())); }

  const fs::path& base() const { return scratch_.path(); }
  static constexpr const char* kAgent = "agent";

  // Every operation fails with the one predicate `holds` (and no other).
  void expect_every_operation_fails(const fs::path& where, bool (spool::SpoolError::*holds)() const,
                                    const std::string& predicate) {
    for (const auto& [name, op] : every_operation(kAgent, where)) {
      const auto error = op();
      ASSERT_TRUE(error.has_value()) << name << " succeeded";
      EXPECT_TRUE(((*error).*holds)()) << name << ": " << *error;
      EXPECT_EQ(test_support::holding_predicates(*error), predicate) << name << ": " << *error;
    }
  }

  std::unique_lock<std::mutex> env_lock_{qev::case_guards::ENV_LOCK};
  qev::case_guards::EnvSnapshot env_{qev::case_guards::HOME_VARS};
  qev::case_guards::ScratchDir home_;
  qev::case_guards::ScratchDir scratch_;
};

// A sender is written into the delivery text as "__REPLY_TO__:<sender>" and a
// line feed: one holding a line break would add header lines of its own, and
// a NUL would end the text early for a reader in C.
TEST_F(SpoolFailure, ForgedSenderIsRefusedAndAnEmptySenderStillGivesTheBodyAlone) {
  struct Forged {
    std::string sender;
    const char* shown;  // how the message shows it, and why
  };
  const std::vector<Forged> forged = {
      {"x\n__REPLY_TO__:eve", "\"x\\x0a__REPLY_TO__:eve\": it holds a line feed"},
      {"x\r\n__REPLY_TO__:eve", "\"x\\x0d\\x0a__REPLY_TO__:eve\": it holds a carriage return"},
      {"x\r", "\"x\\x0d\": it holds a carriage return"},
      {std::string("x\0eve", 5), "\"x\\x00eve\": it holds a NUL byte"},
      {"\n", "\"\\x0a\": it holds a line feed"},
  };
  for (const Forged& f : forged) {
    for (const bool deferred : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(f.sender) + (deferred ? " (deferred)" : ""));
      auto refused = deferred ? spool::spool_message_deferred(kAgent, f.sender, "body", base())
                              : spool::spool_message(kAgent, f.sender, "body", base());
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().is_rejected_sender()) << refused.error();
      EXPECT_EQ(test_support::holding_predicates(refused.error()), "rejected_sender")
          << refused.error();
      const auto* rejected = refused.error().as<spool::RejectedSender>();
      ASSERT_NE(rejected, nullptr);
      EXPECT_EQ(rejected->sender, f.sender);
      EXPECT_EQ(refused.error().message(), std::string("invalid sender ") + f.shown);
    }
  }
  // Refused before anything was touched: no store, no marker's folder.
  EXPECT_TRUE(fs::is_empty(base()));
  EXPECT_FALSE(fs::exists(home_.path() / "zibery"));

  // What callers may rely on stays: an empty sender hands out the body alone,
  // and any other sender, however odd, comes back as its one header line.
  value_or_fail(spool::spool_message(kAgent, "", "just the body", base()));
  value_or_fail(spool::spool_message(kAgent, "a b\t\"c\" __REPLY_TO__:", "odd", base()));
  value_or_fail(spool::spool_message(kAgent, "\xC3\xA9ve", "non-ASCII", base()));
  EXPECT_EQ(value_or_fail(spool::drain_all(kAgent, base())),
            (std::vector<std::string>{"just the body", "__REPLY_TO__:a b\t\"c\" __REPLY_TO__:\nodd",
                                      "__REPLY_TO__:\xC3\xA9ve\nnon-ASCII"}));
}

// The refusal of the identifier comes first, then the sender's, then the
// base's: each names what the caller got wrong first.
TEST_F(SpoolFailure, RefusalsComeInTheOrderOfTheArguments) {
  const fs::path nul_base = base() / std::string("a\0b", 3);
  auto both = spool::spool_message("../x", "a\nb", "body", nul_base);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().is_rejected_id()) << both.error();
  auto sender_and_base = spool::spool_message(kAgent, "a\nb", "body", nul_base);
  ASSERT_FALSE(sender_and_base);
  EXPECT_TRUE(sender_and_base.error().is_rejected_sender()) << sender_and_base.error();
}

TEST_F(SpoolFailure, PlainFileAsBaseIsAnUnwritableBase) {
  const fs::path file = base() / "not-a-folder";
  std::ofstream(file) << "a plain file";
  expect_every_operation_fails(file, &spool::SpoolError::is_unwritable_base, "unwritable_base");
  auto error = spool::pending_count(kAgent, file);
  ASSERT_FALSE(error);
  const auto* failure = error.error().as<spool::FileSystemFailure>();
  ASSERT_NE(failure, nullptr) << error.error();
  EXPECT_EQ(failure->path, file / kAgent);
  EXPECT_EQ(error.error().message().rfind("cannot create store directory ", 0), 0u)
      << error.error();
  EXPECT_EQ(fs::file_size(file), 12u);
}

// A plain file where the agent's store folder must be: SQLite cannot open the
// store in it.
TEST_F(SpoolFailure, PlainFileAsTheStoreFolderIsAnUnwritableBase) {
  std::ofstream(base() / kAgent) << "a plain file";
  expect_every_operation_fails(base(), &spool::SpoolError::is_unwritable_base, "unwritable_base");
  EXPECT_TRUE(fs::is_regular_file(base() / kAgent));
}

// A folder the program may not write: the store folder cannot be made in it,
// or, when it is there already, the store cannot be made in that.
TEST_F(SpoolFailure, ReadOnlyFolderIsAnUnwritableBase) {
  const fs::path read_only = base() / "read-only";
  fs::create_directories(read_only / "existing" / kAgent);
  const auto read_and_search = fs::perms::owner_read | fs::perms::owner_exec |
                               fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(read_only / "existing" / kAgent, read_and_search);
  fs::permissions(read_only, read_and_search);

  struct Seen {
    std::string where;
    std::string predicates;
    std::string message;
    bool file_system_failure = false;
  };
  std::vector<Seen> seen;
  auto ran = qev::platform::run_with_permission_checks([&] {
    for (const fs::path& where : {read_only, read_only / "existing"}) {
      for (const auto& [name, op] : every_operation(kAgent, where)) {
        const auto error = op();
        Seen s{where.filename().string() + ": " + name, "", "", false};
        if (error) {
          s.predicates = test_support::holding_predicates(*error);
          s.message = error->message();
          s.file_system_failure = error->as<spool::FileSystemFailure>() != nullptr;
        }
        seen.push_back(s);
      }
    }
  });
  fs::permissions(read_only, fs::perms::owner_all);
  fs::permissions(read_only / "existing" / kAgent, fs::perms::owner_all);
  if (!ran && qev::selfcheck::platform::kIsWindows) {
    GTEST_SKIP() << "Windows keeps no one from creating files in a folder marked read-only, "
                    "and a folder's owner may change its access rules";
  }
  if (!ran) {
    GTEST_SKIP() << "no folder here that this process may not write: "
                 << qev::diagnostic(ran.error());
  }
  ASSERT_EQ(seen.size(), 18u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].predicates, "unwritable_base") << seen[i].where << ": " << seen[i].message;
    // The first nine could not make the store folder; the others found it.
    EXPECT_EQ(seen[i].file_system_failure, i < 9) << seen[i].where << ": " << seen[i].message;
  }
  EXPECT_TRUE(fs::is_empty(read_only / "existing" / kAgent));
}

void write_store_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

TEST_F(SpoolFailure, StoreFileThatIsNotADatabaseIsCorrupt) {
  fs::create_directories(base() / kAgent);
  std::string text;
  while (text.size() < 4096) text += "these are not the pages of a database\n";
  write_store_file(base() / kAgent / "spool.db", text);
  expect_every_operation_fails(base(), &spool::SpoolError::is_corrupt, "corrupt");
  // Nothing was written over it.
  EXPECT_EQ(test_support::read_text(base() / kAgent / "spool.db"), text);
}

// A store whose pages were overwritten after it was made.
TEST_F(SpoolFailure, DamagedStoreIsCorrupt) {
  for (int i = 0; i < 200; ++i) {
    value_or_fail(spool::spool_message(kAgent, "a", std::string(200, 'm'), base()));
  }
  const fs::path db = base() / kAgent / "spool.db";
  {
    // Everything copied into the database file, the log emptied.
    auto conn = value_or_fail(spool::open_spool(kAgent, base()));
    value_or_fail(conn.execute_discarding_rows("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  std::string bytes = test_support::read_text(db);
  ASSERT_GT(bytes.size(), 8192u);
  // Every page after the first (1 KiB each) turned to noise; the header stays.
  for (std::size_t i = 1024; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
  write_store_file(db, bytes);
  const auto error = spool::peek_all(kAgent, base());
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().is_corrupt()) << error.error();
  EXPECT_EQ(test_support::holding_predicates(error.error()), "corrupt") << error.error();
}

// A row that other software wrote with a value of another type than the
// spool writes: the store holds what the spool cannot read.
TEST_F(SpoolFailure, StoredValueOfAnotherTypeIsCorrupt) {
  {
    auto conn = value_or_fail(spool::open_spool(kAgent, base()));
    value_or_fail(
        conn.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                     "VALUES (X'00ff', 'body', ?1, 0)",
                     {spool::unix_now()}));
  }
  const auto error_of = [](const auto& result) {
    EXPECT_FALSE(result);
    return result ? std::optional<spool::SpoolError>() : result.error();
  };
  for (const auto& [name, error] :
       {std::pair{"peek_all", error_of(spool::peek_all(kAgent, base()))},
        std::pair{"drain_all", error_of(spool::drain_all(kAgent, base()))}}) {
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_TRUE(error->is_corrupt()) << name << ": " << *error;
    EXPECT_EQ(test_support::holding_predicates(*error), "corrupt") << name << ": " << *error;
    const auto* failure = error->as<spool::UsageFailure>();
    ASSERT_NE(failure, nullptr) << name << ": " << *error;
    EXPECT_TRUE(failure->stored_value);
    EXPECT_EQ(failure->message.rfind("SQL usage failure: column holds another type", 0), 0u)
        << failure->message;
    // The row is named, and what it holds.
    EXPECT_NE(failure->message.find(": row 1: column 1 (from_id) holds a blob, read as text"),
              std::string::npos)
        << failure->message;
  }
  // Nothing was handed out or marked.
  EXPECT_EQ(value_or_fail(spool::pending_count(kAgent, base())), 1);
}

// The rows of the messages table that can still be read, by their bodies:
// read in order of their ids up to the first that cannot be, then from the
// other end down to the first that cannot be.
std::set<std::string> readable_bodies(const fs::path& db) {
  std::set<std::string> bodies;
  sqlite3* conn = nullptr;
  const std::string name = qev::platform::path_to_utf8(db).value();
  if (sqlite3_open_v2(name.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      // Reading must change nothing: no checkpoint into the damaged file.
      sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) == SQLITE_OK) {
    for (const char* select : {"SELECT CAST(body AS TEXT) FROM messages ORDER BY id ASC",
                               "SELECT CAST(body AS TEXT) FROM messages ORDER BY id DESC"}) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(conn, select, -1, &stmt, nullptr) != SQLITE_OK) break;
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        bodies.insert(text != nullptr ? text : "");
      }
      sqlite3_finalize(stmt);
    }
  }
  sqlite3_close_v2(conn);
  return bodies;
}

// A damaged store, set aside as the predicate table says: its database, log
// and index moved together. Every message that could be read in the damaged
// store can be read in the set moved aside (the newest live in the log alone,
// which moving the database alone would lose), and the next operation starts
// a new store.
TEST_F(SpoolFailure, DamagedStoreMovedAsideTogetherKeepsEveryReadableMessage) {
  struct Damage {
    const char* what;
    void (*apply)(std::string& bytes);
  };
  const Damage damages[] = {
      {"a page overwritten",
       [](std::string& bytes) {
         // The page holding message 5 (1 KiB pages), turned to noise.
         const std::size_t page = bytes.find("message 5 ") / 1024 * 1024;
         for (std::size_t i = page; i < page + 1024 && i < bytes.size(); ++i)
           bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
       }},
      {"the file cut short", [](std::string& bytes) { bytes.resize(bytes.size() / 2); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    fs::remove_all(base() / kAgent);
    std::set<std::string> queued;
    for (int i = 0; i < 60; ++i) {
      const std::string body = "message " + std::to_string(i) + " " + std::string(150, 'm');
      value_or_fail(spool::spool_message(kAgent, "a", body, base()));
      queued.insert(body);
      if (i == 39) {
        // The first 40 copied into the database; the 20 after live in the log alone.
        auto conn = value_or_fail(spool::open_spool(kAgent, base()));
        value_or_fail(conn.execute_discarding_rows("PRAGMA wal_checkpoint(TRUNCATE)"));
      }
    }
    const fs::path store = base() / kAgent;
    std::string bytes = test_support::read_text(store / "spool.db");
    damage.apply(bytes);
    write_store_file(store / "spool.db", bytes);
    const auto readable = readable_bodies(store / "spool.db");
    ASSERT_LT(readable.size(), queued.size()) << "the damage took nothing";
    ASSERT_FALSE(readable.empty()) << "the damage left nothing readable";

    // The database moved alone, as a copy: it misses the newest messages.
    fs::create_directories(base() / "alone");
    fs::copy_file(store / "spool.db", base() / "alone" / "spool.db");
    const auto alone = readable_bodies(base() / "alone" / "spool.db");
    EXPECT_LT(alone.size(), readable.size());
    fs::remove_all(base() / "alone");

    // The procedure: the three moved aside together.
    const fs::path aside = base() / "damaged";
    fs::remove_all(aside);
    fs::create_directories(aside);
    for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm", "spool.db-journal"}) {
      if (fs::exists(store / name)) fs::rename(store / name, aside / name);
    }
    EXPECT_EQ(readable_bodies(aside / "spool.db"), readable);

    value_or_fail(spool::spool_message(kAgent, "a", "after", base()));
    EXPECT_EQ(value_or_fail(spool::drain_all(kAgent, base())),
              std::vector<std::string>{"__REPLY_TO__:a\nafter"});
  }
}

// A row with a value of another type, named by the error, set right in place
// with the statement the predicate table gives: every message is handed out,
// that one included.
TEST_F(SpoolFailure, ForeignRowSetRightInPlaceIsHandedOutWithTheOthers) {
  value_or_fail(spool::spool_message(kAgent, "a", "before", base()));
  {
    auto conn = value_or_fail(spool::open_spool(kAgent, base()));
    value_or_fail(
        conn.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('b', "
                     "X'666f726569676e', ?1, 0)",
                     {spool::unix_now()}));
  }
  value_or_fail(spool::spool_message(kAgent, "a", "after", base()));
  const auto refused = spool::drain_all(kAgent, base());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("row 2: column 2 (body) holds a blob"),
            std::string::npos)
      << refused.error();
  {
    auto conn = value_or_fail(spool::open_spool(kAgent, base()));
    value_or_fail(conn.execute(
        "UPDATE messages SET from_id = CAST(from_id AS TEXT), body = CAST(body AS TEXT), "
        "created_at = CAST(created_at AS INTEGER) WHERE id = 2"));
  }
  EXPECT_EQ(value_or_fail(spool::drain_all(kAgent, base())),
            (std::vector<std::string>{"__REPLY_TO__:a\nbefore", "__REPLY_TO__:b\nforeign",
                                      "__REPLY_TO__:a\nafter"}));
}

// On POSIX a path is bytes; SQLite takes the store's name as UTF-8, so a base
// that is not is refused before anything is made.
TEST_F(SpoolFailure, BaseThatIsNotTextIsAnInvalidBase) {
  if (qev::selfcheck::platform::kIsWindows) GTEST_SKIP() << "a Windows path is always text";
  const fs::path where = base() / "not-text-\xff";
  expect_every_operation_fails(where, &spool::SpoolError::is_invalid_base, "invalid_base");
  auto error = spool::pending_count(kAgent, where);
  ASSERT_FALSE(error);
  EXPECT_NE(error.error().message().find("\": it is not valid text"), std::string::npos)
      << error.error();
  EXPECT_TRUE(fs::is_empty(base()));
}

}  // namespace
