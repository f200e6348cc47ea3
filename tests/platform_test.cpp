#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "qev/platform/clock.hpp"
#include "qev/platform/internal/calendar.hpp"
#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/duration_text.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/fault_point.hpp"
#include "qev/platform/internal/file_error.hpp"
#include "qev/platform/internal/local_time.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/regular_file.hpp"
#include "qev/platform/internal/utf8.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/os.hpp"
#include "selfcheck/platform/raw_file.hpp"
#include "selfcheck/platform/temp_dir.hpp"
#include "support/platform/env_not_unicode.hpp"
#include "support/platform/special_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The library these tests link is the one installed: its fault seam is the
// inline no-op, and no call can be made to fail.
TEST(PlatformFaultSeam, TheNormalBuildCarriesNoHooks) {
#ifdef QEV_FAULT_INJECTION
  FAIL() << "the normal build must not be compiled for fault injection";
#endif
  for (auto call : {qev::platform::FileCall::open, qev::platform::FileCall::write,
                    qev::platform::FileCall::sync_directory})
    EXPECT_FALSE(qev::platform::fault_point(call, "x"));
}

TEST(PlatformUtf8, Table) {
  struct Row {
    std::string text;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},       // U+20AC
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // stray continuation
      {"\xFF", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(qev::platform::is_valid_utf8(row.text), row.valid) << row.text;
}

TEST(PlatformEnv, SetGetRemove) {
  std::lock_guard lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(std::array<std::string_view, 1>{"QEV_PLATFORM_TEST"});
  ASSERT_TRUE(qev::platform::set_env("QEV_PLATFORM_TEST", "value with spaces"));
  EXPECT_EQ(qev::platform::get_env("QEV_PLATFORM_TEST"), "value with spaces");
  ASSERT_TRUE(qev::platform::set_env("QEV_PLATFORM_TEST", ""));
  EXPECT_EQ(qev::platform::get_env("QEV_PLATFORM_TEST"), "") << "empty differs from absent";
  ASSERT_TRUE(qev::platform::remove_env("QEV_PLATFORM_TEST"));
  EXPECT_EQ(qev::platform::get_env("QEV_PLATFORM_TEST"), std::nullopt);
  EXPECT_TRUE(qev::platform::remove_env("QEV_PLATFORM_TEST"))
      << "removing an absent variable is fine";
}

TEST(PlatformEnv, RejectsBadNamesAndValues) {
  for (const std::string& name : {""s, "A=B"s, "A\0B"s})
    EXPECT_FALSE(qev::platform::set_env(name, "x")) << name;
  EXPECT_FALSE(qev::platform::set_env("QEV_PLATFORM_TEST", "a\0b"s));
  EXPECT_FALSE(qev::platform::remove_env("A=B"));
  EXPECT_EQ(qev::platform::get_env("A=B"), std::nullopt);
}

TEST(PlatformEnv, NonAsciiValuesRoundTrip) {
  std::lock_guard lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(std::array<std::string_view, 1>{"QEV_PLATFORM_TEST"});
  // Two-, three- and four-byte forms (the last one a surrogate pair in UTF-16).
  const std::string value = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
  ASSERT_TRUE(qev::platform::set_env("QEV_PLATFORM_TEST", value));
  EXPECT_EQ(qev::platform::get_env("QEV_PLATFORM_TEST"), value);
  ASSERT_TRUE(qev::platform::set_env_not_unicode("QEV_PLATFORM_TEST"));
  EXPECT_TRUE(qev::platform::has_env("QEV_PLATFORM_TEST"));
  EXPECT_EQ(qev::platform::get_env("QEV_PLATFORM_TEST"), std::nullopt)
      << "not Unicode reads as absent";
  // A value Windows cannot hold is refused there rather than changed.
  EXPECT_EQ(qev::platform::set_env("QEV_PLATFORM_TEST", "\xFF").has_value(),
            !qev::selfcheck::platform::kIsWindows);
}

// Windows compares variable names without regard to case; POSIX exactly. A
// snapshot restores the variable the system means by the name it recorded,
// whatever spelling a case used to change it.
TEST(PlatformEnv, NameCaseFollowsTheSystem) {
  std::lock_guard lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot outer(
      std::array<std::string_view, 2>{"QEV_PLATFORM_CASE", "Qev_Platform_Case"});
  ASSERT_TRUE(qev::platform::set_env("QEV_PLATFORM_CASE", "original"));
  {
    qev::case_guards::EnvSnapshot env(std::array<std::string_view, 1>{"QEV_PLATFORM_CASE"});
    ASSERT_TRUE(qev::platform::set_env("Qev_Platform_Case", "changed"));
    EXPECT_EQ(qev::platform::get_env("QEV_PLATFORM_CASE"),
              qev::selfcheck::platform::kIsWindows ? "changed" : "original");
  }
  EXPECT_EQ(qev::platform::get_env("QEV_PLATFORM_CASE"), "original");
  EXPECT_EQ(
      qev::platform::get_env("Qev_Platform_Case"),
      qev::selfcheck::platform::kIsWindows ? std::optional<std::string>("original") : "changed");
}

// TZ set through the environment layer reaches the C library's local time,
// and a change is seen at the next call, not only at the first.
TEST(PlatformEnv, LocalTimeFollowsTz) {
  std::lock_guard lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(std::array<std::string_view, 1>{"TZ"});
  const std::time_t moment = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
  struct Row {
    const char* tz;
    int offset_hours;
    int hour;
  };
  // POSIX and the Windows C runtime both read "NAME[+-]h" as hours west of UTC.
  for (const Row& row : {Row{"QEV-3", 3, 1}, Row{"QEV+5", -5, 17}, Row{"QEV0", 0, 22}}) {
    ASSERT_TRUE(qev::platform::set_env("TZ", row.tz));
    const auto local = qev::platform::local_time_with_offset(moment);
    ASSERT_TRUE(local) << row.tz;
    EXPECT_EQ(local->utc_offset, std::chrono::hours(row.offset_hours)) << row.tz;
    EXPECT_EQ(local->fields.tm_hour, row.hour) << row.tz;
  }
}

// The calendar arithmetic behind the UTC offset, where a hand-made one goes
// wrong: before 1970, on leap days and on century years that have none.
TEST(PlatformCalendar, FieldsAndSecondsConvertBothWays) {
  struct Row {
    std::int64_t seconds;
    int year, month, day, hour, minute, second;
  };
  const Row rows[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {-1, 1969, 12, 31, 23, 59, 59},
      {951'782'400, 2000, 2, 29, 0, 0, 0},
      {-2'203'891'200, 1900, 3, 1, 0, 0, 0},
      {4'107'542'400, 2100, 3, 1, 0, 0, 0},
      {1'700'000'000, 2023, 11, 14, 22, 13, 20},
      {-62'135'596'800, 1, 1, 1, 0, 0, 0},
  };
  for (const Row& row : rows) {
    const std::tm tm = qev::platform::utc_fields(static_cast<std::time_t>(row.seconds));
    EXPECT_EQ(
        std::tuple(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
        std::tuple(row.year, row.month, row.day, row.hour, row.minute, row.second))
        << row.seconds;
    EXPECT_EQ(qev::platform::fields_as_utc_seconds(tm), row.seconds);
  }
}

TEST(PlatformCalendar, FieldsNamingNoDateHaveNoSeconds) {
  std::tm tm = qev::platform::utc_fields(0);
  tm.tm_mon = 1;  // 31 February
  tm.tm_mday = 31;
  EXPECT_EQ(qev::platform::fields_as_utc_seconds(tm), std::nullopt);
  tm = qev::platform::utc_fields(0);
  tm.tm_year = 40'000 - 1900;
  EXPECT_EQ(qev::platform::fields_as_utc_seconds(tm), std::nullopt) << "beyond std::chrono::year";
}

// Where the unit changes, and the largest span (only common::Duration
// reaches it; std::chrono::nanoseconds ends at 292 years).
TEST(PlatformDurationText, UnitsAndBoundaries) {
  struct Row {
    std::uint64_t secs;
    std::uint32_t nanos;
    const char* text;
  };
  const Row rows[] = {
      {0, 0, "0s"},
      {0, 999, "999ns"},
      {0, 1'000, "1us"},
      {0, 999'999'999, "999.999999ms"},
      {59, 999'999'999, "59.999999999s"},
      {60, 0, "60s"},
      {60, 1, "1m 0.000000001s"},
      {3'600, 0, "1h"},
      {3'723, 500'000'000, "1h 2m 3.5s"},
      {std::numeric_limits<std::uint64_t>::max(), 0, "5124095576030431h 15s"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(qev::platform::duration_text(row.secs, row.nanos), row.text);
}

TEST(PlatformPath, Utf8TextAndPathsConvertBothWays) {
  struct Row {
    std::string text;
    std::size_t windows_units;  // UTF-16 code units of the name on Windows
  };
  const Row rows[] = {
      {"plain", 5},
      {"caf\xC3\xA9", 4},  // not five: the ANSI code page would give five
      {"\xE6\x97\xA5\xE6\x9C\xAC", 2},
      {"\xF0\x9F\x98\x80", 2},
      {"dir/sub dir/f.txt", 17},
  };
  for (const Row& row : rows) {
    const fs::path path = qev::platform::path_from_utf8(row.text).value();
    EXPECT_EQ(path.native().size(),
              qev::selfcheck::platform::kIsWindows ? row.windows_units : row.text.size())
        << row.text;
    EXPECT_EQ(qev::platform::path_to_utf8(path), row.text);
  }
  EXPECT_EQ(qev::platform::path_to_utf8(qev::platform::path_from_utf8("").value()), "");
}

// Bytes that are not UTF-8 have no Windows name, and a lone UTF-16 surrogate
// has no UTF-8 text; POSIX names are bytes, taken and given as they are.
TEST(PlatformPath, NamesWithoutTheOtherFormAreErrors) {
  const auto from_bad_text = qev::platform::path_from_utf8("bad\xFF");
  if (qev::selfcheck::platform::kIsWindows) {
    ASSERT_FALSE(from_bad_text);
    EXPECT_EQ(from_bad_text.error(), std::errc::illegal_byte_sequence);
    const fs::path lone_surrogate(L"bad\xD800");
    const auto text = qev::platform::path_to_utf8(lone_surrogate);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), std::errc::illegal_byte_sequence);
    EXPECT_EQ(qev::platform::path_to_display(lone_surrogate), "bad\xEF\xBF\xBD");
  } else {
    ASSERT_TRUE(from_bad_text);
    EXPECT_EQ(qev::platform::path_to_utf8(*from_bad_text), "bad\xFF");
  }
}

// A NUL would cut the name short in every system call: no path is made of it.
TEST(PlatformPath, TextHoldingANulIsNoPath) {
  using namespace std::string_literals;
  for (const std::string& text : {"a\0b"s, "\0"s, "dir/x.exe\0junk"s}) {
    const auto path = qev::platform::path_from_utf8(text);
    ASSERT_FALSE(path) << "a path was made of a text holding a NUL";
    EXPECT_EQ(path.error(), qev::platform::FileErrc::nul_in_path);
    EXPECT_NE(path.error().message().find("NUL"), std::string::npos) << path.error().message();
  }
}

// The crash handler's writes: all of it, or the reason why not.
TEST(PlatformRawFile, WriteAllWritesEverythingAndRefusesAClosedFile) {
  qev::case_guards::ScratchDir scratch;
  const fs::path file = scratch.path() / "out";
  auto out = qev::selfcheck::platform::RawFile::create(file);
  ASSERT_TRUE(out) << out.error().message();
  const std::string text(100'000, 'x');
  EXPECT_TRUE(out->write_all(text.data(), text.size()));
  EXPECT_TRUE(out->write_all("", 0));
  ASSERT_TRUE(out->close());
  EXPECT_EQ(fs::file_size(file), text.size());

  const auto closed = out->write_all("x", 1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), std::errc::bad_file_descriptor);
}

TEST(PlatformRawFile, WriteAllGivesTheSystemsError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no device whose writes fail";
  auto full = qev::selfcheck::platform::RawFile::create("/dev/full");
  ASSERT_TRUE(full) << full.error().message();
  const auto refused = full->write_all("x", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::no_space_on_device);
}

TEST(PlatformPath, LongPathFormIsAbsoluteAndOpensPastMaxPath) {
  qev::case_guards::ScratchDir scratch;
  EXPECT_TRUE(qev::platform::long_path_form("relative").is_absolute());
  EXPECT_EQ(qev::platform::long_path_form(scratch.path()), scratch.path())
      << "short paths stay as they are";
  fs::path dir = scratch.path();
  while (dir.native().size() <= 300) dir /= std::string(50, 'x');
  const fs::path long_dir = qev::platform::long_path_form(dir);
  std::error_code ec;
  fs::create_directories(long_dir, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::ofstream(long_dir / "f") << "x";
  EXPECT_TRUE(fs::is_regular_file(long_dir / "f"));
  EXPECT_TRUE(qev::platform::file_creation_time(long_dir / "f"));
}

// Readers and writers from many threads at once; the lock keeps the C
// library's environment consistent (sanitizer builds run this too).
TEST(PlatformEnv, ParallelReadersAndWriters) {
  std::lock_guard lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(std::array<std::string_view, 1>{"QEV_PLATFORM_RACE"});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        std::string name = "QEV_PLATFORM_RACE_" + std::to_string(t);
        ASSERT_TRUE(qev::platform::set_env(name, std::to_string(i)));
        ASSERT_TRUE(qev::platform::set_env("QEV_PLATFORM_RACE", std::to_string(i)));
        EXPECT_EQ(qev::platform::get_env(name), std::to_string(i));
        (void)qev::platform::get_env("QEV_PLATFORM_RACE");
        (void)qev::selfcheck::platform::temp_directory();
        (void)qev::platform::local_time(std::time_t{0});
        ASSERT_TRUE(qev::platform::remove_env(name));
      }
    });
  }
}

TEST(PlatformClock, CreationTimeOfNewFileIsNow) {
  qev::case_guards::ScratchDir scratch;
  const fs::path file = scratch.path() / "f";
  const auto before = qev::platform::wall_now() - std::chrono::seconds(2);
  std::ofstream(file) << "x";
  auto created = qev::platform::file_creation_time(file);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_GE(*created, before);
  EXPECT_LE(*created, qev::platform::wall_now() + std::chrono::seconds(2));
  EXPECT_FALSE(qev::platform::file_creation_time(scratch.path() / "missing"));
}

// The age of a file is judged by its creation time, which must not move
// when the file is written again. Windows keeps the birth time; Linux reports
// it where the file system records one (statx), else the last modification
// time stands in. Wine 8 on a Linux file system reports the last change time
// as the creation time, so there the test checks that it does exactly that:
// it cannot show what Windows does.
TEST(PlatformClock, CreationTimeAcrossLaterWrites) {
  qev::case_guards::ScratchDir scratch;
  const fs::path file = scratch.path() / "f";
  std::ofstream(file) << "x";
  auto created = qev::platform::file_creation_time(file);
  ASSERT_TRUE(created) << created.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::ofstream(file, std::ios::app) << "y";
  auto after = qev::platform::file_creation_time(file);
  ASSERT_TRUE(after) << after.error().message();
  const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(file));
  if (qev::selfcheck::platform::running_under_wine()) {
    // Wine 8 moves it to the second write (it takes the Linux change time,
    // which need not match the modification time exactly); a Wine that
    // reads the Linux birth time keeps it.
    const bool moved_to_second_write =
        *after - *created >= std::chrono::seconds(1) && *after <= qev::platform::wall_now();
    EXPECT_TRUE(*after == *created || moved_to_second_write) << "Wine: birth or last change time";
  } else if (qev::selfcheck::platform::kIsWindows) {
    EXPECT_EQ(*after, *created);
  } else {
    EXPECT_TRUE(*after == *created || *after == modified) << "birth time, or the stand-in";
  }
}

TEST(PlatformClock, ProcessIdIsStable) {
  EXPECT_EQ(qev::platform::process_id(), qev::platform::process_id());
}

// A file being created is open to a peer in every way: SQLite in another
// process may open a new store's database for writing at that instant, and
// a handle that refused to share writing would leave it read-only.
TEST(PlatformRegularFile, ANewFileIsOpenToPeersWhileItIsBeingCreated) {
  qev::case_guards::ScratchDir scratch;
  const fs::path file = scratch.path() / "new.db";
  auto created = qev::platform::RegularFile::create_new(file);
  ASSERT_TRUE(created) << created.error().message();
  auto peer = qev::platform::RegularFile::open_to_update(file);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_TRUE(peer->write("peer").has_value());
  auto reader = qev::platform::RegularFile::open_to_read(file);
  EXPECT_TRUE(reader) << reader.error().message();
  EXPECT_TRUE(created->close().has_value());
  EXPECT_TRUE(peer->close().has_value());
  EXPECT_EQ(fs::file_size(file), 4u);
}

// create_new writes only a file it made itself: a name already taken is
// std::errc::file_exists and the file there is left as it was, and of
// several threads creating one name at the same instant exactly one wins.
TEST(PlatformRegularFile, CreateNewNeverOpensAFileThatIsThere) {
  qev::case_guards::ScratchDir scratch;
  const fs::path taken = scratch.path() / "taken";
  std::ofstream(taken) << "kept";
  auto again = qev::platform::RegularFile::create_new(taken);
  if (again) {
    ADD_FAILURE() << "an existing file was opened for writing";
  } else {
    EXPECT_EQ(again.error(), std::errc::file_exists) << again.error().message();
  }
  EXPECT_EQ(fs::file_size(taken), 4u);

  constexpr int kThreads = 6;
  for (int round = 0; round < 10; ++round) {
    const fs::path name = scratch.path() / ("race-" + std::to_string(round));
    std::atomic<int> waiting{kThreads};
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        if (auto made = qev::platform::RegularFile::create_new(name)) won.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(won.load(), 1) << "round " << round;
  }
}

// What stands at a name, told without following a link, and a link removed
// as itself: every link kind this system can make (on Windows a file link, a
// directory link and a junction; Wine makes none, and says so in the
// output). The link's target is never touched.
TEST(EntryKind, TellsEachEntryItselfAndRemovesALinkAsItself) {
  namespace fs = std::filesystem;
  using qev::platform::EntryKind;
  qev::case_guards::ScratchDir scratch;
  const fs::path s = scratch.path();
  std::ofstream(s / "file") << "target";
  fs::create_directory(s / "dir");
  EXPECT_EQ(qev::platform::entry_kind(s / "file"), EntryKind::regular);
  EXPECT_EQ(qev::platform::entry_kind(s / "dir"), EntryKind::directory);
  EXPECT_EQ(qev::platform::entry_kind(s / "none"), EntryKind::absent);
  EXPECT_EQ(qev::platform::entry_kind(s / "none" / "below"), EntryKind::absent);

  struct Link {
    const char* name;
    fs::path target;
    std::function<std::expected<void, std::error_code>(const fs::path&, const fs::path&)> make;
  };
  const Link links[] = {
      {"file-link", s / "file",
       [](const fs::path& t, const fs::path& l) { return qev::platform::make_symlink(t, l); }},
      {"dangling-link", s / "nowhere",
       [](const fs::path& t, const fs::path& l) { return qev::platform::make_symlink(t, l); }},
      {"dir-link", s / "dir",
       [](const fs::path& t, const fs::path& l) {
         return qev::platform::make_symlink(t, l, /*directory=*/true);
       }},
      {"junction", s / "dir",
       [](const fs::path& t, const fs::path& l) { return qev::platform::make_junction(t, l); }},
  };
  for (const Link& link : links) {
    SCOPED_TRACE(link.name);
    const fs::path at = s / link.name;
    if (auto made = link.make(link.target, at); !made) {
      std::cout << "[ no link  ] " << link.name << ": "
                << qev::platform::no_link_reason(made.error()) << "\n";
      continue;
    }
    EXPECT_EQ(qev::platform::entry_kind(at), EntryKind::link);
    EXPECT_TRUE(qev::platform::remove_entry(at));
    EXPECT_EQ(qev::platform::entry_kind(at), EntryKind::absent);
  }
  EXPECT_EQ(qev::platform::entry_kind(s / "file"), EntryKind::regular);
  EXPECT_EQ(qev::platform::entry_kind(s / "dir"), EntryKind::directory);
}

}  // namespace
