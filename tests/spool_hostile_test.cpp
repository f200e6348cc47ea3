// A store directory in which someone else has put something other than a
// plain file at one of the store's names: a symbolic link to a file outside,
// a link to nowhere outside, a FIFO or a directory. No operation may wait for
// ever, nothing outside the store may be created or changed through a link,
// and each operation gives a defined answer: the store's own files make it
// fail to open, a spoiled lock file only costs the writers their queue. Once
// the entry is gone the store works again.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "fifo_watchdog.hpp"
#include "qev/common/internal/spool_lock.hpp"
#include "qev/common/internal/spool_store.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/file_lock.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/os.hpp"
#include "spool_test_support.hpp"
#include "support/platform/special_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;

enum class Planted { kLinkToFile, kLinkToNothing, kFifo, kDirectory };

const char* planted_name(Planted kind) {
  switch (kind) {
    case Planted::kLinkToFile:
      return "LinkToFile";
    case Planted::kLinkToNothing:
      return "LinkToNothing";
    case Planted::kFifo:
      return "Fifo";
    case Planted::kDirectory:
      return "Directory";
  }
  return "?";
}

// So a failing case names the kind instead of printing its bytes.
void PrintTo(Planted kind, std::ostream* out) {
  *out << planted_name(kind);
}

constexpr const char* kHostileOutsideText = "outside, not to be touched\n";

// A scratch directory holding a suite home, the spool base and, beside them,
// the "outside" directory that planted links point into.
class HostileScratch {
 public:
  HostileScratch() {
    fs::create_directories(outside());
    std::ofstream(outside() / "target", std::ios::binary) << kHostileOutsideText;
  }

  fs::path home() const { return scratch_.path() / "home"; }
  fs::path base() const { return scratch_.path() / "base"; }
  fs::path outside() const { return scratch_.path() / "outside"; }
  fs::path target() const { return outside() / "target"; }
  fs::path nowhere() const { return outside() / "nowhere"; }

  // Puts an entry of `kind` at `at` (replacing what is there). False, with
  // `why` set, when this system cannot make one.
  bool plant(const fs::path& at, Planted kind, std::string& why) const {
    fs::remove_all(at);
    std::error_code ec;
    switch (kind) {
      case Planted::kLinkToFile:
        if (auto made = qev::platform::make_symlink(target(), at); !made) ec = made.error();
        break;
      case Planted::kLinkToNothing:
        if (auto made = qev::platform::make_symlink(nowhere(), at); !made) ec = made.error();
        break;
      case Planted::kFifo:
        if (qev::selfcheck::platform::kIsWindows) {
          why = "Windows keeps its named pipes outside the file system";
          return false;
        }
        if (auto made = qev::platform::make_fifo(at); !made) {
          ec = made.error();
        } else {
          // Read-only, as a FIFO planted by someone else is to anyone but
          // root: SQLite then falls back to opening it read-only, which
          // waits for a writer.
          fs::permissions(at, fs::perms::owner_read, ec);
        }
        break;
      case Planted::kDirectory:
        fs::create_directory(at, ec);
        break;
    }
    if (ec) {
      why = "cannot make a " + std::string(planted_name(kind)) + ": " +
            qev::platform::no_link_reason(ec);
    }
    return !ec;
  }

  // What is wrong outside: the target changed, the link's destination made,
  // or any other file appeared there (such as a log beside the target).
  std::string damage_outside() const {
    std::string damage;
    if (test_support::read_file(target()) != kHostileOutsideText) damage += "target changed; ";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside()))
      names.insert(entry.path().filename().string());
    if (names != std::set<std::string>{"target"}) {
      damage += "outside holds:";
      for (const std::string& name : names) damage += " " + name;
    }
    return damage;
  }

 private:
  qev::case_guards::ScratchDir scratch_;
};

using HostileParam = std::tuple<const char*, Planted>;

class SpoolHostile : public ::testing::TestWithParam<HostileParam> {
 protected:
  static constexpr const char* kAgent = "agent";

  fs::path store() const { return where_.base() / kAgent; }

  // The environment stays ours for the whole test: the marker a spool writes
  // goes under a suite home of our own, and writers use the lock file.
  std::lock_guard<std::mutex> env_lock_{qev::case_guards::ENV_LOCK};
  qev::case_guards::EnvSnapshot env_{std::vector<std::string_view>{
      "QEV_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE", spool::WAIT_MODE_ENV}};
  HostileScratch where_;
};

struct HostileOperation {
  const char* name;
  std::function<std::optional<spool::SpoolError>()> run;  // the error, or nothing
};

template <class T>
std::optional<spool::SpoolError> hostile_error_of(const std::expected<T, spool::SpoolError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST_P(SpoolHostile, EveryOperationAnswersAndNothingOutsideIsTouched) {
  const auto [name, kind] = GetParam();
  ASSERT_TRUE(
      qev::platform::set_env("QEV_HOME", qev::platform::path_to_utf8(where_.home()).value()));
  ASSERT_TRUE(qev::platform::remove_env(spool::WAIT_MODE_ENV));
  const fs::path base = where_.base();

  // A store in use: its database, log and index all exist.
  test_support::value_or_fail(spool::spool_message(kAgent, "a", "before", base));
  std::string why;
  if (!where_.plant(store() / name, kind, why)) GTEST_SKIP() << why;

  const bool lock_file = std::string_view(name) == spool::WRITER_LOCK_FILE;
  std::optional<test_support::FifoWatchdog> watchdog;
  if (kind == Planted::kFifo) watchdog.emplace(store() / name, std::chrono::seconds(20));
  const HostileOperation operations[] = {
      {"spool_message",
       [&] { return hostile_error_of(spool::spool_message(kAgent, "a", "during", base)); }},
      {"drain_all", [&] { return hostile_error_of(spool::drain_all(kAgent, base)); }},
      {"pending_count", [&] { return hostile_error_of(spool::pending_count(kAgent, base)); }},
  };
  for (const HostileOperation& operation : operations) {
    SCOPED_TRACE(operation.name);
    const std::optional<spool::SpoolError> error = operation.run();
    if (lock_file) {
      // The writer goes on without the queue; SQLite still orders it.
      EXPECT_FALSE(error.has_value()) << *error;
    } else {
      ASSERT_TRUE(error.has_value());
      const auto* failure = error->as<qev::common::spool::SqliteFailure>();
      ASSERT_NE(failure, nullptr) << *error;
      EXPECT_EQ(failure->primary_code, SQLITE_CANTOPEN) << *error;
      EXPECT_TRUE(error->is_unwritable_base()) << *error;
      EXPECT_FALSE(error->is_disk_full() || error->is_out_of_handles() || error->is_corrupt())
          << *error;
      // The message names the entry.
      EXPECT_NE(error->message().find(name), std::string::npos) << *error;
    }
    EXPECT_EQ(where_.damage_outside(), "");
  }
  if (watchdog) {
    EXPECT_FALSE(watchdog->fired()) << "an operation waited on the FIFO";
    watchdog.reset();
  }

  fs::remove_all(store() / name);
  test_support::value_or_fail(spool::spool_message(kAgent, "a", "after", base));
  const auto drained = test_support::value_or_fail(spool::drain_all(kAgent, base));
  ASSERT_FALSE(drained.empty());
  EXPECT_EQ(drained.back(), "__REPLY_TO__:a\nafter");
  EXPECT_EQ(test_support::value_or_fail(spool::pending_count(kAgent, base)), 0);
  EXPECT_EQ(where_.damage_outside(), "");
}

std::string hostile_param_name(const ::testing::TestParamInfo<HostileParam>& info) {
  std::string name = std::get<0>(info.param);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return name + "_" + planted_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    StoreNames, SpoolHostile,
    ::testing::Combine(::testing::Values("spool.db", "spool.db-wal", "spool.db-shm",
                                         "spool.db-journal", "spool.lock"),
                       ::testing::Values(Planted::kLinkToFile, Planted::kLinkToNothing,
                                         Planted::kFifo, Planted::kDirectory)),
    hostile_param_name);

// The lock on its own: anything but a regular file is refused at once, never
// waited on and never followed.
class HostileLockFile : public ::testing::TestWithParam<Planted> {};

TEST_P(HostileLockFile, IsRefusedWithoutWaitingOrFollowing) {
  HostileScratch where;
  fs::create_directories(where.base());
  const fs::path lock_path = where.base() / "lock";
  std::string why;
  if (!where.plant(lock_path, GetParam(), why)) GTEST_SKIP() << why;

  // A deadline far off: only a refusal, not a timeout, ends this quickly.
  auto lock = qev::platform::FileLock::acquire(
      lock_path, qev::platform::monotonic_now() + std::chrono::hours(1));
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().timed_out);
  EXPECT_TRUE(lock.error().code);
  EXPECT_EQ(where.damage_outside(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileLockFile,
                         ::testing::Values(Planted::kLinkToFile, Planted::kLinkToNothing,
                                           Planted::kFifo, Planted::kDirectory),
                         [](const ::testing::TestParamInfo<Planted>& info) {
                           return std::string(planted_name(info.param));
                         });

}  // namespace

namespace {

// A leftover journal is played back before the store is read, and one that
// names a super-journal makes SQLite open that name, wherever it is. A FIFO
// there must not hold every operation.
TEST(SpoolHostileJournal, ASuperJournalThatIsAFifoIsRefusedWithoutWaiting) {
  if (qev::selfcheck::platform::kIsWindows) {
    GTEST_SKIP() << "Windows keeps its named pipes outside the file system";
  }
  std::lock_guard<std::mutex> env_lock{qev::case_guards::ENV_LOCK};
  qev::case_guards::EnvSnapshot env{std::vector<std::string_view>{
      "QEV_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE", spool::WAIT_MODE_ENV}};
  HostileScratch where;
  ASSERT_TRUE(
      qev::platform::set_env("QEV_HOME", qev::platform::path_to_utf8(where.home()).value()));
  const fs::path base = where.base();
  test_support::value_or_fail(spool::spool_message("agent", "a", "before", base));
  {
    // Into the database file: a journal beside a database of no pages is
    // deleted unread, never played back.
    auto conn = test_support::value_or_fail(spool::open_spool("agent", base));
    test_support::value_or_fail(conn.execute_discarding_rows("PRAGMA wal_checkpoint(TRUNCATE)"));
  }

  // Named as SQLite names a super-journal ("-mj", then hex digits, the third
  // from the end a 9): SQLite opens no other.
  const fs::path fifo = where.outside() / "store-mj0123459AB";
  ASSERT_TRUE(qev::platform::make_fifo(fifo));
  fs::permissions(fifo, fs::perms::owner_read);
  // A journal that is not empty (so it counts as left over) and ends with the
  // record naming its super-journal: the name, its length and the sum of its
  // bytes (big-endian), and the journal's magic number.
  const std::string name = qev::platform::path_to_utf8(fifo).value();
  std::string journal(512, '\0');
  journal[0] = 'x';
  journal += name;
  std::uint32_t sum = 0;
  for (unsigned char c : name) sum += c;
  for (const std::uint32_t value : {static_cast<std::uint32_t>(name.size()), sum}) {
    for (int shift = 24; shift >= 0; shift -= 8) journal += static_cast<char>(value >> shift);
  }
  journal += "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
  const fs::path journal_path = base / "agent" / "spool.db-journal";
  std::ofstream(journal_path, std::ios::binary) << journal;

  test_support::FifoWatchdog watchdog(fifo, std::chrono::seconds(20));
  auto count = spool::pending_count("agent", base);
  ASSERT_FALSE(count) << "the journal was not played back";
  EXPECT_TRUE(count.error().is_unwritable_base()) << count.error();
  EXPECT_NE(count.error().message().find(name), std::string::npos) << count.error();
  EXPECT_FALSE(watchdog.fired()) << "an operation waited on the FIFO";

  // SQLite had rolled the journal back and removed it before it went for the
  // super-journal: the store works again.
  EXPECT_FALSE(fs::exists(journal_path));
  EXPECT_EQ(test_support::value_or_fail(spool::pending_count("agent", base)), 1);
}

}  // namespace
