// The spool under several processes at once, and under a drainer killed at
// random moments. The children are tests/programs/spool_worker; see its
// header for its command line and output format.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qev/common/internal/spool_store.hpp"
#include "qev/common/internal/sql.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/os.hpp"
#include "selfcheck/platform/process.hpp"
#include "spool_test_support.hpp"
#include "support/platform/start_gate.hpp"
#include "support/stats/percentile.hpp"

namespace {

using test_support::integrity;
using test_support::read_file;

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
namespace sql = qev::common::sql;
using Clock = std::chrono::steady_clock;

const fs::path kWorker = fs::path(QEV_TEST_BIN_DIR) / ("spool_worker" QEV_EXE_SUFFIX);

// One spool_worker process, its standard output and error sent to files
// beside each other. A child still running when this goes out of scope is
// killed and waited for (by selfcheck::platform::Process), so a failed assertion never
// leaves a process behind.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& log_stem)
      : stdout_file_(fs::path(log_stem) += ".stdout"),
        stderr_file_(fs::path(log_stem) += ".stderr") {
    // The environment is inherited as it is.
    qev::selfcheck::platform::ProcessOptions options;
    options.stdout_file = stdout_file_;
    options.stderr_file = stderr_file_;
    auto started = qev::selfcheck::platform::Process::start(kWorker, args, options);
    if (started) {
      process_.emplace(std::move(*started));
    } else {
      ADD_FAILURE() << "cannot start " << kWorker << ": " << started.error().message();
    }
  }

  bool started() const { return process_.has_value(); }

  // Waits for the child to end and tells how it ended.
  qev::selfcheck::platform::ProcessExit wait() { return process_->wait(); }
  // Whether the child has ended, without waiting.
  bool poll() { return process_->poll().has_value(); }
  void kill_now() { process_->kill(); }

  std::string stdout_text() const { return read_file(stdout_file_); }
  std::string stderr_text() const { return read_file(stderr_file_); }

 private:
  fs::path stdout_file_;
  fs::path stderr_file_;
  std::optional<qev::selfcheck::platform::Process> process_;
};

std::string unescape(std::string_view line) {
  std::string text;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      text += line[i] == 'n' ? '\n' : line[i];
    } else {
      text += line[i];
    }
  }
  return text;
}

// What a drainer wrote: its completed batches, the texts of a batch whose
// end line is missing (it was killed while writing), and lines that fit
// neither form.
struct DrainLog {
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> unfinished;
  int malformed_lines = 0;

  std::vector<std::string> texts() const {
    std::vector<std::string> all;
    for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }
};

DrainLog read_drain_log(const fs::path& file) {
  const std::string content = read_file(file);
  DrainLog log;
  std::vector<std::string> batch;
  std::size_t pos = 0;
  // A last piece without its line feed was cut by a kill mid-text: dropped.
  for (std::size_t end; (end = content.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string_view line = std::string_view(content).substr(pos, end - pos);
    if (line == ".") {
      log.batches.push_back(std::move(batch));
      batch.clear();
    } else if (line.starts_with('+')) {
      batch.push_back(unescape(line.substr(1)));
    } else {
      ++log.malformed_lines;
    }
  }
  log.unfinished = std::move(batch);
  return log;
}

// The body of a delivery text "__REPLY_TO__:<from>\n<body>" whose body begins
// with "<from>-", as the worker's producers write them; nullopt otherwise.
std::optional<std::string> body_of(const std::string& text) {
  constexpr std::string_view kHeader = "__REPLY_TO__:";
  if (!text.starts_with(kHeader)) return std::nullopt;
  const std::size_t newline = text.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  const std::string from = text.substr(kHeader.size(), newline - kHeader.size());
  std::string body = text.substr(newline + 1);
  if (from.empty() || !body.starts_with(from + "-")) return std::nullopt;
  return body;
}

// Per-operation latencies from the workers' latency files, in nanoseconds.
using Latencies = std::map<std::string, std::vector<std::int64_t>>;

void add_latencies(const fs::path& file, Latencies& into) {
  std::istringstream in(read_file(file));
  std::string op;
  std::int64_t ns = 0;
  while (in >> op >> ns) into[op].push_back(ns);
}

using test_support::percentile_ms;

std::string fixed(double value, int decimals) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(decimals);
  out << value;
  return out.str();
}

// A plain connection to a store file, without the spool's open-time work.
sql::Connection connect(const fs::path& db) {
  auto conn = sql::Connection::open(db, SQLITE_OPEN_READWRITE);
  if (!conn)
    throw std::runtime_error("cannot open " + qev::platform::path_to_utf8(db).value() + ": " +
                             sql::diagnostic(conn.error()));
  if (auto r = conn->set_busy_timeout(5000); !r)
    throw std::runtime_error(sql::diagnostic(r.error()));
  return std::move(*conn);
}

// ---------------------------------------------------------------------------
// Producers and drainers at once.

TEST(SpoolStress, ProducerAndDrainerProcessesHandEveryMessageOutOnce) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  constexpr int kDeferredEvery = 4;  // every fourth message goes in deferred
  const std::vector<std::string> kDrainModes = {"all", "non_deferred", "one", "one"};
  // Producers start no enqueue after this, so a slow (sanitizer) build runs
  // fewer messages instead of longer; drainers give up well after it.
  //
  // Under Wine the window is shorter. Wine's server keeps the host
  // descriptor of every closed handle of a file open for as long as any
  // process holds a lock on that file (closing it would drop the others'
  // POSIX locks), and with eight processes taking turns the store is never
  // unlocked: each operation's connection leaves two descriptors behind
  // (the database and its shared-memory index), about a thousand a second,
  // until the server runs into its open-file limit and every open fails
  // with "Too many open files". Windows itself has nothing of the kind.
  const std::string kProduceForMs =
      qev::selfcheck::platform::running_under_wine() ? "6000" : "20000";
  const std::string kDrainDeadlineMs = "45000";

  qev::case_guards::ScratchDir scratch;
  const fs::path base = scratch.path() / "base";
  const std::string agent = "stress-perch";
  // The agent directory exists, so every enqueue writes its marker too. The
  // store itself does not: the first operations race to create it.
  fs::create_directories(base / "home" / "zibery" / agent);
  const fs::path stop_file = scratch.path() / "producers-done";
  const fs::path logs = scratch.path() / "logs";
  fs::create_directories(logs);

  const auto started = Clock::now();
  std::vector<std::unique_ptr<Child>> drainers;
  for (std::size_t d = 0; d < kDrainModes.size(); ++d) {
    const std::string name = "d" + std::to_string(d);
    drainers.push_back(std::make_unique<Child>(
        std::vector<std::string>{
            "drain", qev::platform::path_to_utf8(base).value(), agent, kDrainModes[d], "--out",
            qev::platform::path_to_utf8(logs / (name + ".out")).value(), "--latencies",
            qev::platform::path_to_utf8(logs / (name + ".lat")).value(), "--stop-file",
            qev::platform::path_to_utf8(stop_file).value(), "--deadline-ms", kDrainDeadlineMs},
        logs / name));
    ASSERT_TRUE(drainers.back()->started());
  }
  std::vector<std::unique_ptr<Child>> producers;
  for (int p = 0; p < kProducers; ++p) {
    const std::string name = "p" + std::to_string(p);
    producers.push_back(std::make_unique<Child>(
        std::vector<std::string>{"produce", qev::platform::path_to_utf8(base).value(), agent, name,
                                 std::to_string(kPerProducer), "--deferred-every",
                                 std::to_string(kDeferredEvery), "--latencies",
                                 qev::platform::path_to_utf8(logs / (name + ".lat")).value(),
                                 "--deadline-ms", kProduceForMs},
        logs / name));
    ASSERT_TRUE(producers.back()->started());
  }

  int busy = 0;
  int other_errors = 0;
  auto collect_errors = [&](const Child& child, const std::string& name) {
    std::istringstream err(child.stderr_text());
    for (std::string line; std::getline(err, line);) {
      if (line.starts_with("busy ")) ++busy;
      if (line.starts_with("error ")) ++other_errors;
      if (!line.empty()) ADD_FAILURE() << name << ": " << line;
    }
  };
  std::vector<int> produced(kProducers, 0);
  for (int p = 0; p < kProducers; ++p) {
    const qev::selfcheck::platform::ProcessExit exit = producers[p]->wait();
    EXPECT_TRUE(exit.exited_with(0)) << "producer " << p << " " << exit.describe();
    collect_errors(*producers[p], "producer " + std::to_string(p));
    std::istringstream out(producers[p]->stdout_text());
    std::string word;
    out >> word >> produced[p];
    EXPECT_EQ(word, "produced") << "producer " << p;
  }
  int total = 0;
  for (int n : produced) total += n;
  const auto producers_done = Clock::now();
  std::ofstream(stop_file).close();
  for (std::size_t d = 0; d < drainers.size(); ++d) {
    const qev::selfcheck::platform::ProcessExit exit = drainers[d]->wait();
    EXPECT_TRUE(exit.exited_with(0))
        << "drainer " << d << " (" << kDrainModes[d] << ") " << exit.describe();
    collect_errors(*drainers[d], "drainer " + std::to_string(d));
  }
  const auto drained = Clock::now();

  // Every body handed out, how often, and by whom.
  std::map<std::string, int> times;
  int malformed = 0;
  int deferred_in_non_deferred = 0;
  int out_of_order = 0;
  std::map<std::string, std::size_t> per_drainer;
  for (std::size_t d = 0; d < drainers.size(); ++d) {
    const DrainLog log = read_drain_log(logs / ("d" + std::to_string(d) + ".out"));
    malformed += log.malformed_lines + static_cast<int>(log.unfinished.size());
    std::map<std::string, int> last_index;  // per producer, in this drainer's output
    const auto texts = log.texts();
    per_drainer[kDrainModes[d] + "#" + std::to_string(d)] = texts.size();
    for (const std::string& text : texts) {
      const auto body = body_of(text);
      if (!body) {
        ++malformed;
        ADD_FAILURE() << "unexpected text: " << text;
        continue;
      }
      ++times[*body];
      const std::size_t dash = body->find('-');
      const std::string producer = body->substr(0, dash);
      const int index = std::stoi(body->substr(dash + 1));
      if (kDrainModes[d] == "non_deferred" && index % kDeferredEvery == kDeferredEvery - 1) {
        ++deferred_in_non_deferred;
      }
      // One drainer's calls follow each other, and each hands rows out in id
      // order, so one producer's messages reach it in the order they went in.
      auto [it, first] = last_index.try_emplace(producer, index);
      if (!first) {
        if (index <= it->second) ++out_of_order;
        it->second = index;
      }
    }
  }
  int duplicates = 0;
  int lost = 0;
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < produced[p]; ++i) {
      // Appended piece by piece: "p" + std::string(...) trips g++ 12's false
      // -Wrestrict at -O2 and above.
      std::string key = "p";
      key += std::to_string(p);
      key += '-';
      key += std::to_string(i);
      const auto it = times.find(key);
      if (it == times.end()) {
        ++lost;
      } else {
        duplicates += it->second - 1;
      }
    }
  }
  const int unknown = static_cast<int>(times.size()) - (total - lost);

  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(other_errors, 0);
  EXPECT_EQ(deferred_in_non_deferred, 0);
  EXPECT_EQ(out_of_order, 0);

  {
    auto conn = connect(base / agent / "spool.db");
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM messages").value_or(-1), total);
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM messages WHERE delivered = 0").value_or(-1),
              0);
    EXPECT_EQ(integrity(conn), "ok");
  }

  Latencies latencies;
  for (int p = 0; p < kProducers; ++p) {
    add_latencies(logs / ("p" + std::to_string(p) + ".lat"), latencies);
  }
  for (std::size_t d = 0; d < drainers.size(); ++d) {
    add_latencies(logs / ("d" + std::to_string(d) + ".lat"), latencies);
  }
  const double produce_s = std::chrono::duration<double>(producers_done - started).count();
  const double total_s = std::chrono::duration<double>(drained - started).count();
  std::ostringstream summary;
  summary << "spool stress: " << total << " messages from " << kProducers << " producer processes, "
          << drainers.size() << " drainer processes\n"
          << "  enqueue phase " << fixed(produce_s, 2) << " s = " << fixed(total / produce_s, 0)
          << " msgs/s; all handed out after " << fixed(total_s, 2)
          << " s = " << fixed(total / total_s, 0) << " msgs/s\n";
  for (const auto& [name, count] : per_drainer) {
    summary << "  " << name << " handed out " << count << "\n";
  }
  ::testing::Test::RecordProperty("enqueue_msgs_per_s", fixed(total / produce_s, 0));
  ::testing::Test::RecordProperty("end_to_end_msgs_per_s", fixed(total / total_s, 0));
  std::vector<std::int64_t> every;
  for (const auto& [op, values] : latencies) {
    summary << "  " << op << ": " << values.size() << " calls, p50 "
            << fixed(percentile_ms(values, 0.50), 2) << " ms, p99 "
            << fixed(percentile_ms(values, 0.99), 2) << " ms, max "
            << fixed(percentile_ms(values, 1.0), 2) << " ms\n";
    ::testing::Test::RecordProperty(op + "_p99_ms", fixed(percentile_ms(values, 0.99), 2));
    every.insert(every.end(), values.begin(), values.end());
  }
  summary << "  every operation: p99 " << fixed(percentile_ms(every, 0.99), 2) << " ms\n";
  ::testing::Test::RecordProperty("all_ops_p99_ms", fixed(percentile_ms(every, 0.99), 2));
  std::cout << summary.str() << std::flush;
}

// ---------------------------------------------------------------------------
// Processes released together onto a store that does not exist yet.
//
// Spawned one after the other, processes reach a new store a few
// milliseconds apart, and the first has created it before the next looks. A
// start gate lines them up so that they all create it at the same instant,
// the moment at which one process's creation can turn away another's open.
// The round is repeated on a new store each time, since the race is lost or
// won by chance.

TEST(SpoolStress, ProcessesReleasedTogetherOntoANewStoreEachHandTheirMessagesOutOnce) {
  constexpr int kRounds = 5;
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 10;
  const std::vector<std::string> kDrainModes = {"one", "all"};
  qev::case_guards::ScratchDir scratch;
  const auto utf8 = [](const fs::path& path) { return qev::platform::path_to_utf8(path).value(); };

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path dir = scratch.path() / ("round" + std::to_string(round));
    const fs::path base = dir / "base";
    const std::string agent = "gate-perch";
    fs::create_directories(base / "home" / "zibery" / agent);
    ASSERT_FALSE(fs::exists(base / agent));
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    const fs::path stop_file = dir / "producers-done";
    auto gate = qev::platform::StartGate::create(dir);
    ASSERT_TRUE(gate) << gate.error().message();
    std::vector<fs::path> ready_files;
    const auto gated = [&](std::vector<std::string> args, const std::string& name) {
      ready_files.push_back(logs / (name + ".ready"));
      args.insert(args.end(), {"--gate", gate->name(), "--ready", utf8(ready_files.back())});
      return std::make_unique<Child>(args, logs / name);
    };

    std::vector<std::unique_ptr<Child>> drainers;
    for (std::size_t d = 0; d < kDrainModes.size(); ++d) {
      const std::string name = "d" + std::to_string(d);
      drainers.push_back(
          gated({"drain", utf8(base), agent, kDrainModes[d], "--out", utf8(logs / (name + ".out")),
                 "--stop-file", utf8(stop_file), "--deadline-ms", "60000"},
                name));
      ASSERT_TRUE(drainers.back()->started());
    }
    std::vector<std::unique_ptr<Child>> producers;
    for (int p = 0; p < kProducers; ++p) {
      const std::string name = "p" + std::to_string(p);
      producers.push_back(
          gated({"produce", utf8(base), agent, name, std::to_string(kPerProducer)}, name));
      ASSERT_TRUE(producers.back()->started());
    }
    ASSERT_TRUE(gate->open_when_ready(ready_files, std::chrono::minutes(1)))
        << "not every worker reached the start gate";

    // Only a busy store within the one budget may fail a call; anything
    // else (a store opened read-only, say) is a fault.
    const auto check_errors = [](const Child& child, const std::string& name) {
      std::istringstream err(child.stderr_text());
      for (std::string line; std::getline(err, line);) {
        if (!line.empty() && !line.starts_with("busy ")) ADD_FAILURE() << name << ": " << line;
      }
    };
    const auto ended_well = [](const qev::selfcheck::platform::ProcessExit& exit) {
      return exit.exited_with(0) || exit.exited_with(2);  // 2: some call failed, told on stderr
    };
    std::vector<int> produced(kProducers, 0);
    for (int p = 0; p < kProducers; ++p) {
      const qev::selfcheck::platform::ProcessExit exit = producers[p]->wait();
      EXPECT_TRUE(ended_well(exit)) << "producer " << p << " " << exit.describe();
      check_errors(*producers[p], "producer " + std::to_string(p));
      std::istringstream out(producers[p]->stdout_text());
      std::string word;
      out >> word >> produced[p];
      EXPECT_EQ(word, "produced") << "producer " << p;
    }
    std::ofstream(stop_file).close();
    std::map<std::string, int> times;
    for (std::size_t d = 0; d < drainers.size(); ++d) {
      const qev::selfcheck::platform::ProcessExit exit = drainers[d]->wait();
      EXPECT_TRUE(ended_well(exit)) << "drainer " << d << " " << exit.describe();
      check_errors(*drainers[d], "drainer " + std::to_string(d));
      const DrainLog log = read_drain_log(logs / ("d" + std::to_string(d) + ".out"));
      EXPECT_EQ(log.malformed_lines, 0);
      for (const std::string& text : log.texts()) {
        const auto body = body_of(text);
        EXPECT_TRUE(body) << "unexpected text: " << text;
        if (body) ++times[*body];
      }
    }
    // Every message of every producer handed out exactly once, none other.
    std::map<std::string, int> expected;
    for (int p = 0; p < kProducers; ++p) {
      EXPECT_EQ(produced[p], kPerProducer) << "producer " << p;
      for (int i = 0; i < kPerProducer; ++i) {
        std::string key = "p";
        key += std::to_string(p);
        key += '-';
        key += std::to_string(i);
        expected[key] = 1;
      }
    }
    EXPECT_EQ(times, expected);
    if (HasFailure()) break;
  }
}

// ---------------------------------------------------------------------------
// A drainer killed at random moments.
//
// What a drain hands out is only known to the parent through the worker's
// output, which the worker writes after the drain has committed. A kill can
// therefore fall between the commit and the write, and the rows of that one
// drain are then marked delivered without ever having been reported. What is
// asserted after each kill, with R the rows the round's completed batches
// reported:
//  - the file passes "PRAGMA integrity_check" and still holds every row
//    inserted (marking never deletes);
//  - no row is reported twice, in this round or across rounds, and every
//    reported row was pending before the round and is marked now;
//  - no marked row became pending again;
//  - the rows marked during the round but not in R are exactly what one more
//    call of the round's mode would have taken after the reported ones: none
//    at all, or for drain_one the single lowest pending row, or for drain_all
//    (drain_non_deferred) every pending (non-deferred) row. So a drain is
//    all or nothing, and at most the one drain in flight goes unreported;
//  - texts of a batch whose writing the kill cut short belong to that drain.

struct Row {
  std::int64_t id = 0;
  bool delivered = false;
  bool deferred = false;
};

// All rows by body, read in one go.
std::unordered_map<std::string, Row> read_rows(sql::Connection& conn) {
  std::unordered_map<std::string, Row> rows;
  auto stmt = conn.prepare("SELECT id, body, delivered, deferred FROM messages ORDER BY id");
  if (!stmt) throw std::runtime_error(sql::diagnostic(stmt.error()));
  for (;;) {
    auto more = stmt->step();
    if (!more) throw std::runtime_error(sql::diagnostic(more.error()));
    if (!*more) return rows;
    rows[stmt->column_text(1).value()] =
        Row{stmt->column_int64(0).value(), stmt->column_int64(2).value() != 0,
            stmt->column_int64(3).value() != 0};
  }
}

// Adds `count` rows from "src" with bodies "src-<next>", every fifth one
// deferred, in one transaction.
void insert_rows(const fs::path& db, int& next, int count) {
  auto conn = connect(db);
  auto tx = sql::Transaction::begin_immediate(conn);
  ASSERT_TRUE(tx) << sql::diagnostic(tx.error());
  auto insert = conn.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
      "VALUES (?1, ?2, ?3, 0, ?4)");
  ASSERT_TRUE(insert) << sql::diagnostic(insert.error());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (int i = 0; i < count; ++i, ++next) {
    const std::string body = "src-" + std::to_string(next);
    const std::int64_t deferred = next % 5 == 4 ? 1 : 0;
    ASSERT_TRUE(insert->bind({std::string_view("src"), std::string_view(body),
                              static_cast<std::int64_t>(now), deferred}));
    ASSERT_TRUE(insert->run());
  }
  ASSERT_TRUE(tx->commit());
}

TEST(SpoolStress, DrainerKilledAtRandomMomentsLosesNothing) {
  constexpr int kRounds = 20;
  constexpr int kInitialRows = 20000;
  constexpr int kRowsPerRound = 3000;
  const std::vector<std::string> kModes = {"one", "all", "non_deferred"};

  qev::case_guards::ScratchDir scratch;
  const fs::path base = scratch.path() / "base";
  const std::string agent = "crash-perch";
  {
    auto created = spool::open_spool(agent, base);
    ASSERT_TRUE(created) << created.error();
  }
  const fs::path db = base / agent / "spool.db";
  int inserted = 0;
  insert_rows(db, inserted, kInitialRows);
  ASSERT_FALSE(HasFatalFailure());

  const unsigned seed = std::random_device{}();
  ::testing::Test::RecordProperty("kill_seed", std::to_string(seed));
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::set<std::string> reported_ever;
  // How the rounds ended: the worker drained everything before the kill; the
  // kill caught a drain between its commit and its report; or neither.
  int finished = 0;
  int killed_after_commit = 0;
  int killed_otherwise = 0;
  int unreported_total = 0;
  // Kills land uniformly in [0, limit]. A drain of many rows can take longer
  // or shorter than the limit, depending on the build and the machine, so the
  // limit follows what happens: shorter after a worker finished first, longer
  // after a kill that found no drain completed.
  std::map<std::string, int> max_delay_ms = {{"one", 300}, {"all", 300}, {"non_deferred", 300}};
  std::unordered_map<std::string, Row> before;

  for (int round = 0; round < kRounds; ++round) {
    const std::string& mode = kModes[round % kModes.size()];
    SCOPED_TRACE("round " + std::to_string(round) + ", drain mode " + mode);
    insert_rows(db, inserted, kRowsPerRound);
    ASSERT_FALSE(HasFatalFailure());
    {
      auto conn = connect(db);
      before = read_rows(conn);
    }

    const fs::path out = scratch.path() / ("round" + std::to_string(round) + ".out");
    Child drainer({"drain", qev::platform::path_to_utf8(base).value(), agent, mode, "--out",
                   qev::platform::path_to_utf8(out).value(), "--deadline-ms", "60000"},
                  scratch.path() / ("round" + std::to_string(round)));
    ASSERT_TRUE(drainer.started());
    // Time the kill from the moment the worker is ready to drain (it opens
    // its output first), not from its start.
    const auto ready_by = Clock::now() + std::chrono::seconds(20);
    while (!fs::exists(out) && !drainer.poll() && Clock::now() < ready_by) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const int delay_us = std::uniform_int_distribution<int>(0, max_delay_ms[mode] * 1000)(random);
    const auto kill_at = Clock::now() + std::chrono::microseconds(delay_us);
    while (!drainer.poll() && Clock::now() < kill_at) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    drainer.kill_now();
    const qev::selfcheck::platform::ProcessExit exit = drainer.wait();
    const bool was_killed = exit.kind == qev::selfcheck::platform::ProcessExit::Kind::kKilled;
    if (!was_killed) {
      EXPECT_TRUE(exit.exited_with(0)) << exit.describe() << "\n" << drainer.stderr_text();
    }

    auto conn = connect(db);
    ASSERT_EQ(integrity(conn), "ok");
    const auto after = read_rows(conn);
    ASSERT_EQ(after.size(), static_cast<std::size_t>(inserted)) << "rows were lost";

    const DrainLog log = read_drain_log(out);
    EXPECT_EQ(log.malformed_lines, 0);
    std::vector<std::int64_t> reported_ids;
    std::set<std::int64_t> reported_set;
    for (const std::string& text : log.texts()) {
      const auto body = body_of(text);
      ASSERT_TRUE(body) << "unexpected text: " << text;
      EXPECT_TRUE(reported_ever.insert(*body).second) << *body << " handed out twice";
      const Row& was = before.at(*body);
      EXPECT_FALSE(was.delivered) << *body << " was handed out although already delivered";
      EXPECT_TRUE(after.at(*body).delivered) << *body << " handed out but not marked";
      if (mode == "non_deferred") {
        EXPECT_FALSE(was.deferred) << *body << " is deferred";
      }
      reported_ids.push_back(was.id);
      reported_set.insert(was.id);
    }
    EXPECT_TRUE(std::is_sorted(reported_ids.begin(), reported_ids.end()))
        << "rows were not handed out in arrival order";

    // Rows one more call of this mode would take after the reported ones.
    std::set<std::int64_t> next_call;
    std::set<std::int64_t> unreported;
    std::unordered_map<std::int64_t, std::string> body_by_id;
    for (const auto& [body, was] : before) {
      const Row& now = after.at(body);
      body_by_id[was.id] = body;
      EXPECT_FALSE(was.delivered && !now.delivered) << body << " became pending again";
      if (!was.delivered && !reported_set.contains(was.id) &&
          (mode != "non_deferred" || !was.deferred)) {
        next_call.insert(was.id);
      }
      if (!was.delivered && now.delivered && !reported_set.contains(was.id)) {
        unreported.insert(was.id);
      }
    }
    if (mode == "one" && !next_call.empty()) next_call = {*next_call.begin()};
    if (!unreported.empty()) {
      EXPECT_EQ(unreported, next_call)
          << "rows marked but not reported are not the work of one " << mode << " drain";
    }
    for (const std::string& text : log.unfinished) {
      const auto body = body_of(text);
      ASSERT_TRUE(body) << "unexpected text: " << text;
      EXPECT_TRUE(unreported.contains(after.at(*body).id))
          << *body << " in a cut-short batch but not in the drain that was in flight";
    }
    unreported_total += static_cast<int>(unreported.size());
    for (std::int64_t id : unreported) reported_ever.insert(body_by_id[id]);
    if (!was_killed) {
      ++finished;
      max_delay_ms[mode] = std::max(5, max_delay_ms[mode] * 3 / 4);
    } else if (!unreported.empty()) {
      ++killed_after_commit;
    } else {
      ++killed_otherwise;
      if (reported_ids.empty()) max_delay_ms[mode] = std::min(5000, max_delay_ms[mode] * 3 / 2);
    }
    if (HasFailure()) break;
  }

  // Nothing was lost: the rows still pending all come out now, and with those
  // every row inserted has been handed out (or marked by a drain in flight).
  const auto rest = spool::drain_all(agent, base);
  ASSERT_TRUE(rest) << rest.error();
  for (const std::string& text : *rest) {
    const auto body = body_of(text);
    ASSERT_TRUE(body) << text;
    EXPECT_TRUE(reported_ever.insert(*body).second) << *body << " handed out twice";
  }
  EXPECT_EQ(reported_ever.size(), static_cast<std::size_t>(inserted));

  std::ostringstream summary;
  summary << "spool kill test: " << inserted << " rows, " << kRounds
          << " rounds: " << killed_otherwise << " killed outside the commit-to-report window, "
          << killed_after_commit << " killed inside it (" << unreported_total
          << " rows marked but never reported), " << finished << " finished before the kill\n";
  std::cout << summary.str() << std::flush;
  ::testing::Test::RecordProperty("rounds_killed", killed_otherwise + killed_after_commit);
  ::testing::Test::RecordProperty("rounds_killed_after_commit", killed_after_commit);
}

}  // namespace
