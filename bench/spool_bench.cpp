// The spool operations on stores of several sizes, beside raw SQLite
// baselines of the same durability: write-ahead log, synchronous left at its
// default (FULL), so every commit waits for the log to reach the disk.
//
// Every spool operation opens and closes its own connection, which leaves the
// log in place (the spool truncates it after a commit past a threshold). The
// baselines show what plain SQLite pays for the same work: opening and
// closing with SQLite's checkpoint on close, and on a connection kept open.
//
// Stores are built once per run, in one raw transaction each, under a fresh
// temporary directory that is removed at the end. A benchmark works on a copy
// of its store made before it starts; drains undo their markings between
// iterations with an untimed UPDATE, so every timed drain sees the same rows.
// Every row gives the wall time, the process's CPU time (user and system) and
// the SQLite syncs per iteration (counted by a layer under the spool's own);
// the run ends with the disk's sync floor measured before and after, so the
// figures can be told apart from the state of the disk.
//
// After the usual table, the run prints the ratios the targets are about.
// With --plot_data=DIR it also writes the ratios and the workload's latencies
// as text tables into DIR, from which scripts/plots.sh draws the pictures of
// docs/performance.md.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plot_data.hpp"
#include "qev/common/fatal.hpp"
#include "qev/common/internal/spool_store.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/env.hpp"
#include "selfcheck/platform/temp_dir.hpp"
#include "spool_workload.hpp"
#include "sync_count.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
using qev::common::FatalError;

constexpr std::string_view kAgent = "bench-perch";

// A message of a typical size: a line or two of text.
std::string body_text(std::int64_t n) {
  std::string body = "message " + std::to_string(n) + ": ";
  body.resize(120, 'x');
  return body;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             qev::platform::wall_now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Raw SQLite, for building stores, undoing drains and the baselines.

class RawStatement {
 public:
  RawStatement(sqlite3* db, std::string_view sql) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      throw FatalError("cannot prepare \"" + std::string(sql) + "\": " + sqlite3_errmsg(db));
    }
  }
  ~RawStatement() { sqlite3_finalize(stmt_); }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;

  RawStatement& bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  RawStatement& bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }

  // Runs the statement to its end and makes it ready to run again.
  void run() {
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    sqlite3_reset(stmt_);
    if (rc != SQLITE_DONE) {
      throw FatalError("statement failed: " +
                       std::string(sqlite3_errmsg(sqlite3_db_handle(stmt_))));
    }
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class RawConnection {
 public:
  // The flags and busy wait of the spool's own connections.
  explicit RawConnection(const fs::path& file) {
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close_v2(db_);
      throw FatalError("cannot open " + file.string() + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawConnection() { sqlite3_close_v2(db_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void exec(std::string_view sql) { RawStatement(db_, sql).run(); }
  RawStatement prepare(std::string_view sql) { return RawStatement(db_, sql); }

  // Leaves the log in place on close, as the spool's connections do.
  void keep_log_on_close() { sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kUnmarkRange =
    "UPDATE messages SET delivered = 0 WHERE id BETWEEN ?1 AND ?2";

// ---------------------------------------------------------------------------
// Stores.

struct StoreShape {
  const char* name;
  std::int64_t delivered;  // history: rows handed out long ago, ids 1..delivered
  std::int64_t pending;    // then these, all non-deferred
  std::int64_t first_pending() const { return delivered + 1; }
  std::int64_t last_pending() const { return delivered + pending; }
};

constexpr std::array<StoreShape, 5> kStores = {{
    {"pending_10", 0, 10},
    {"pending_1000", 0, 1000},
    {"pending_10000", 0, 10000},
    {"pending_100000", 0, 100000},
    {"delivered_1000000_pending_10", 1000000, 10},
}};

const StoreShape& store(std::string_view name) {
  for (const StoreShape& shape : kStores) {
    if (shape.name == name) return shape;
  }
  throw FatalError("no store " + std::string(name));
}

// The run's temporary directory: prepared stores, the copy being measured
// and the suite home that enqueue's marker goes to.
class Workspace {
 public:
  Workspace() {
    auto tmp = qev::selfcheck::platform::temp_directory();
    if (!tmp) throw FatalError("no temporary directory", tmp.error().code);
    root_ = *tmp / ("qev-spool-bench-" + std::to_string(qev::platform::process_id()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / "zibery" / kAgent);
    // Enqueue writes its marker into the agent's directory under the suite
    // home, as in real use.
    if (!qev::platform::set_env("QEV_HOME", (root_ / "home").string())) {
      throw FatalError("cannot set QEV_HOME");
    }
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // A fresh copy of the prepared store `shape`; returns the base directory to
  // hand to the spool operations.
  fs::path use(const StoreShape& shape) {
    const fs::path prepared = prepare(shape);
    const fs::path base = root_ / "work";
    fs::remove_all(base);
    fs::create_directories(base / kAgent);
    fs::copy_file(prepared, db_file(base));
    // Flush the copy now, so its write-back does not compete with the syncs
    // being measured.
    const int fd = ::open(db_file(base).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
    return base;
  }

  static fs::path db_file(const fs::path& base) { return base / kAgent / "spool.db"; }
  const fs::path& root() const { return root_; }

 private:
  // Builds the store on first use: the spool creates it (schema and
  // indexes), then one raw transaction fills it.
  fs::path prepare(const StoreShape& shape) {
    const fs::path base = root_ / "prepared" / shape.name;
    if (prepared_.contains(shape.name)) return db_file(base);
    {
      auto conn = spool::open_spool(kAgent, base);
      if (!conn) throw FatalError("cannot create store: " + conn.error().message());
    }
    {
      RawConnection conn(db_file(base));
      // Only this one-off fill may skip the syncs.
      conn.exec("PRAGMA synchronous=OFF");
      conn.exec("BEGIN IMMEDIATE");
      auto insert = conn.prepare(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
          "VALUES (?1, ?2, ?3, 0, ?4, 0)");
      const std::int64_t now = now_seconds();
      for (std::int64_t id = 1; id <= shape.last_pending(); ++id) {
        const bool delivered = id < shape.first_pending();
        insert.bind(1, std::string_view(delivered ? "old-peer" : "peer"))
            .bind(2, body_text(id))
            .bind(3, now)
            .bind(4, std::int64_t{delivered ? 1 : 0})
            .run();
      }
      conn.exec("COMMIT");
    }
    prepared_.insert(shape.name);
    return db_file(base);
  }

  fs::path root_;
  std::set<std::string> prepared_;
};

Workspace* g_workspace = nullptr;

// Marks the rows in [first, last] pending again.
// The connection keeps the log on close: a close that checkpointed would
// delete it, and the next timed drain would pay for creating it again.
void unmark(const fs::path& base, std::int64_t first, std::int64_t last) {
  RawConnection conn(Workspace::db_file(base));
  conn.keep_log_on_close();
  conn.prepare(kUnmarkRange).bind(1, first).bind(2, last).run();
}

// The SQLite syncs made while timed, per iteration, as the "syncs/op" column.
void report_syncs(benchmark::State& state, std::uint64_t syncs) {
  state.counters["syncs/op"] =
      benchmark::Counter(static_cast<double>(syncs), benchmark::Counter::kAvgIterations);
}

// Runs `op` and adds the SQLite syncs it made to `syncs`.
template <class Op>
void counting_syncs(std::uint64_t& syncs, Op op) {
  const std::uint64_t before = bench::sqlite_syncs();
  op();
  syncs += bench::sqlite_syncs() - before;
}

// ---------------------------------------------------------------------------
// The spool operations.

void bm_spool_message(benchmark::State& state, const StoreShape& shape) {
  const fs::path base = g_workspace->use(shape);
  std::int64_t n = 0;
  const std::uint64_t before = bench::sqlite_syncs();
  for (auto _ : state) {
    auto r = spool::spool_message(kAgent, "peer", body_text(++n), base);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  report_syncs(state, bench::sqlite_syncs() - before);
}

template <class Op>
void bm_read(benchmark::State& state, const StoreShape& shape, Op op, std::int64_t expect) {
  const fs::path base = g_workspace->use(shape);
  const std::uint64_t before = bench::sqlite_syncs();
  for (auto _ : state) {
    auto r = op(kAgent, base);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
    } else if (static_cast<std::int64_t>(std::size(*r)) != expect && expect >= 0) {
      state.SkipWithError("unexpected number of rows");
    }
    benchmark::DoNotOptimize(r);
  }
  report_syncs(state, bench::sqlite_syncs() - before);
}

void bm_pending_count(benchmark::State& state, const StoreShape& shape, bool non_deferred) {
  const fs::path base = g_workspace->use(shape);
  const std::uint64_t before = bench::sqlite_syncs();
  for (auto _ : state) {
    auto r = non_deferred ? spool::pending_count_non_deferred(kAgent, base)
                          : spool::pending_count(kAgent, base);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
    } else if (*r != shape.pending) {
      state.SkipWithError("unexpected count");
    }
  }
  report_syncs(state, bench::sqlite_syncs() - before);
}

enum class Drain { kAll, kNonDeferred, kOne };

void bm_drain(benchmark::State& state, const StoreShape& shape, Drain kind) {
  const fs::path base = g_workspace->use(shape);
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    std::size_t handed_out = 0;
    std::string error;
    counting_syncs(syncs, [&] {
      if (kind == Drain::kOne) {
        auto r = spool::drain_one(kAgent, base);
        if (r) handed_out = r->has_value() ? 1 : 0;
        if (!r) error = r.error().message();
      } else {
        auto r = kind == Drain::kAll ? spool::drain_all(kAgent, base)
                                     : spool::drain_non_deferred(kAgent, base);
        if (r) handed_out = r->size();
        if (!r) error = r.error().message();
      }
    });
    state.PauseTiming();
    const std::int64_t expect = kind == Drain::kOne ? 1 : shape.pending;
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
    } else if (static_cast<std::int64_t>(handed_out) != expect) {
      state.SkipWithError("unexpected number of rows handed out");
    }
    unmark(base, shape.first_pending(),
           kind == Drain::kOne ? shape.first_pending() : shape.last_pending());
    state.ResumeTiming();
  }
  report_syncs(state, syncs);
}

// ---------------------------------------------------------------------------
// Raw SQLite baselines.

// (a) Open a connection, insert one row, close.
void bm_raw_open_insert_close(benchmark::State& state) {
  const fs::path base = g_workspace->use(store("pending_10"));
  const std::int64_t now = now_seconds();
  std::int64_t n = 0;
  const std::uint64_t before = bench::sqlite_syncs();
  for (auto _ : state) {
    RawConnection conn(Workspace::db_file(base));
    conn.prepare(kInsert)
        .bind(1, std::string_view("peer"))
        .bind(2, body_text(++n))
        .bind(3, now)
        .bind(4, std::int64_t{0})
        .run();
  }
  report_syncs(state, bench::sqlite_syncs() - before);
}

// (b) Insert one row and commit, on a connection kept open.
void bm_raw_insert_kept_open(benchmark::State& state) {
  const fs::path base = g_workspace->use(store("pending_10"));
  RawConnection conn(Workspace::db_file(base));
  auto insert = conn.prepare(kInsert);
  const std::int64_t now = now_seconds();
  std::int64_t n = 0;
  const std::uint64_t before = bench::sqlite_syncs();
  for (auto _ : state) {
    insert.bind(1, std::string_view("peer"))
        .bind(2, body_text(++n))
        .bind(3, now)
        .bind(4, std::int64_t{0})
        .run();
  }
  report_syncs(state, bench::sqlite_syncs() - before);
}

// (c) Mark every pending row of the store delivered in one transaction, on a
// connection kept open; or (one_by_one) each in its own autocommit statement.
void bm_raw_mark(benchmark::State& state, const StoreShape& shape, bool one_by_one) {
  const fs::path base = g_workspace->use(shape);
  RawConnection conn(Workspace::db_file(base));
  auto mark = conn.prepare(kMark);
  auto unmark_all = conn.prepare(kUnmarkRange);
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    counting_syncs(syncs, [&] {
      if (!one_by_one) conn.exec("BEGIN IMMEDIATE");
      for (std::int64_t id = shape.first_pending(); id <= shape.last_pending(); ++id) {
        mark.bind(1, id).run();
      }
      if (!one_by_one) conn.exec("COMMIT");
    });
    state.PauseTiming();
    unmark_all.bind(1, shape.first_pending()).bind(2, shape.last_pending()).run();
    state.ResumeTiming();
  }
  report_syncs(state, syncs);
}

// (c) again, but opening the connection before and closing it after, as a
// spool operation does: a cold page cache, and the close copies the log back.
void bm_raw_open_mark_close(benchmark::State& state, const StoreShape& shape) {
  const fs::path base = g_workspace->use(shape);
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    counting_syncs(syncs, [&] {
      RawConnection conn(Workspace::db_file(base));
      auto mark = conn.prepare(kMark);
      conn.exec("BEGIN IMMEDIATE");
      for (std::int64_t id = shape.first_pending(); id <= shape.last_pending(); ++id) {
        mark.bind(1, id).run();
      }
      conn.exec("COMMIT");
    });
    state.PauseTiming();
    unmark(base, shape.first_pending(), shape.last_pending());
    state.ResumeTiming();
  }
  report_syncs(state, syncs);
}

// ---------------------------------------------------------------------------
// Registration and the ratio table.

void register_all() {
  auto add = [](const std::string& name, auto fn) {
    // Wall time, and beside it the process's CPU time (user and system) per
    // iteration, which does not depend on how fast the disk syncs.
    return benchmark::RegisterBenchmark(name.c_str(), fn)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
  };
  for (const StoreShape& shape : kStores) {
    const std::string at = std::string("/") + shape.name;
    add("spool_message" + at, [&shape](benchmark::State& s) { bm_spool_message(s, shape); });
    add("pending_count" + at, [&shape](benchmark::State& s) { bm_pending_count(s, shape, false); });
    add("pending_count_non_deferred" + at,
        [&shape](benchmark::State& s) { bm_pending_count(s, shape, true); });
    add("peek_all" + at, [&shape](benchmark::State& s) {
      bm_read(
          s, shape, [](auto a, const auto& b) { return spool::peek_all(a, b); }, shape.pending);
    });
    add("drain_all" + at, [&shape](benchmark::State& s) { bm_drain(s, shape, Drain::kAll); });
    add("drain_non_deferred" + at,
        [&shape](benchmark::State& s) { bm_drain(s, shape, Drain::kNonDeferred); });
    add("drain_one" + at, [&shape](benchmark::State& s) { bm_drain(s, shape, Drain::kOne); });
  }
  add("raw_open_insert_close", bm_raw_open_insert_close);
  add("raw_insert_kept_open", bm_raw_insert_kept_open);
  for (const char* name : {"pending_1000", "pending_10000"}) {
    const StoreShape& shape = store(name);
    add("raw_mark_in_one_transaction/" + std::to_string(shape.pending),
        [&shape](benchmark::State& s) { bm_raw_mark(s, shape, false); });
  }
  const StoreShape& ten_thousand = store("pending_10000");
  add("raw_open_mark_in_one_transaction_close/10000",
      [&ten_thousand](benchmark::State& s) { bm_raw_open_mark_close(s, ten_thousand); });
  const StoreShape& thousand = store("pending_1000");
  add("raw_mark_one_by_one_autocommit/1000",
      [&thousand](benchmark::State& s) { bm_raw_mark(s, thousand, true); });
}

// The console table, and the wall time per iteration of every run kept aside.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so saved output stays plain text.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median stands for the benchmark.
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations <= 0) continue;
      const std::string& name = run.run_name.function_name;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median) medians_.insert(name);
      if (median || (run.run_type == Run::RT_Iteration && !medians_.contains(name))) {
        seconds_[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
        cpu_seconds_[name] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Also keeps every ratio printed, for --plot_data.
  void print_ratios(std::ostream& out) {
    out << "\nratio                                                          value  target\n";
    const std::string history = "/delivered_1000000_pending_10";
    const std::string small = "/pending_10";
    line(out, "spool_message / raw_open_insert_close", "spool_message" + small,
         "raw_open_insert_close", "<= 0.7");
    line(out, "spool_message / raw_open_insert_close, CPU time", "spool_message" + small,
         "raw_open_insert_close", "<= 0.8", cpu_seconds_);
    line(out, "spool_message / raw_insert_kept_open", "spool_message" + small,
         "raw_insert_kept_open", "report");
    line(out, "drain_all of 10,000 / raw_mark_in_one_transaction/10000", "drain_all/pending_10000",
         "raw_mark_in_one_transaction/10000", "<= 2");
    line(out, "drain_all of 10,000 / raw_open_mark_in_one_transaction_close",
         "drain_all/pending_10000", "raw_open_mark_in_one_transaction_close/10000", "report");
    line(out, "drain_all of 1,000 / raw_mark_in_one_transaction/1000", "drain_all/pending_1000",
         "raw_mark_in_one_transaction/1000", "report");
    line(out, "raw_mark_one_by_one_autocommit/1000 / drain_all of 1,000",
         "raw_mark_one_by_one_autocommit/1000", "drain_all/pending_1000", ">= 20");
    for (const char* op : {"pending_count", "pending_count_non_deferred", "peek_all", "drain_one",
                           "drain_non_deferred", "drain_all", "spool_message"}) {
      line(out, std::string(op) + ": 1,000,000 delivered / none", op + history, op + small, "<= 2");
    }
  }

  const std::vector<bench::RatioRow>& rows() const { return rows_; }

 private:
  void line(std::ostream& out, const std::string& label, const std::string& numerator,
            const std::string& denominator, std::string_view target) {
    line(out, label, numerator, denominator, target, seconds_);
  }
  void line(std::ostream& out, const std::string& label, const std::string& numerator,
            const std::string& denominator, std::string_view target,
            const std::map<std::string, double>& times) {
    const auto a = times.find(numerator);
    const auto b = times.find(denominator);
    out << std::left << std::setw(62) << label << ' ';
    if (a == times.end() || b == times.end() || b->second <= 0) {
      out << std::setw(6) << "-";
    } else {
      const double ratio = a->second / b->second;
      out << std::right << std::setw(6) << std::fixed << std::setprecision(2) << ratio << std::left;
      rows_.push_back({label, ratio, std::string(target)});
    }
    out << "  " << target << '\n';
  }

  std::map<std::string, double> seconds_;
  std::map<std::string, double> cpu_seconds_;
  std::set<std::string> medians_;
  std::vector<bench::RatioRow> rows_;
};

// The multi-process workload's own options, taken out of argv before Google
// Benchmark sees it:
//   --workload_rounds=N    rounds of both kinds of waiting (default 1; 0 skips)
//   --workload_messages=N  messages per producer (default 2000)
//   --workload_only        run no per-operation benchmark
//   --workload_queue_only  leave out the SQLite-only runs (for long runs that
//                          only watch the log's size)
//   --plot_data=DIR        write the CSV files of plot_data.hpp into DIR
struct WorkloadOptions {
  int rounds = 1;
  std::int64_t per_producer = 2000;
  bool only = false;
  bool queue_only = false;
  std::optional<fs::path> plot_data;
};

// The whole of `text` as a number from `min` to `max`, or nothing.
template <typename Int>
std::optional<Int> parse_count(std::string_view text, Int min, Int max) {
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

// Takes the workload flags out of argv; a bad value is reported and ends the
// program with status 2, as Google Benchmark does for its own flags.
WorkloadOptions take_workload_options(int& argc, char** argv) {
  WorkloadOptions options;
  int kept = 1;
  const auto bad = [](std::string_view arg, std::string_view expected) {
    std::cerr << "error: " << arg << ": expected " << expected << "\n";
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--workload_rounds=")) {
      auto rounds = parse_count<int>(arg.substr(18), 0, 1000);
      if (!rounds) bad(arg, "a number of rounds from 0 to 1000");
      options.rounds = *rounds;
    } else if (arg.starts_with("--workload_messages=")) {
      auto messages = parse_count<std::int64_t>(arg.substr(20), 1, 10'000'000);
      if (!messages) bad(arg, "a number of messages from 1 to 10000000");
      options.per_producer = *messages;
    } else if (arg == "--workload_only") {
      options.only = true;
    } else if (arg == "--workload_queue_only") {
      options.queue_only = true;
    } else if (arg.starts_with("--plot_data=")) {
      if (arg.size() == 12) bad(arg, "a directory");
      options.plot_data = fs::path(arg.substr(12));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return options;
}

// Every operation's latencies of a run, together.
std::vector<std::int64_t> every_latency(const bench::WorkloadResult& r) {
  std::vector<std::int64_t> every;
  for (const auto& [op, values] : r.latencies_ns)
    every.insert(every.end(), values.begin(), values.end());
  return every;
}

// The latency at `fraction` of all the round's calls, in milliseconds:
// 0.99 gives the 99th percentile, 1.0 the slowest call.
double latency_at_ms(const bench::WorkloadResult& r, double fraction) {
  std::vector<std::int64_t> every = every_latency(r);
  if (every.empty()) return 0;
  std::sort(every.begin(), every.end());
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(every.size()));
  return static_cast<double>(every[std::min(rank, every.size() - 1)]) / 1e6;
}

// False when a plot file could not be written.
bool run_workloads(const Workspace& workspace, const WorkloadOptions& options) {
#ifdef QEV_SPOOL_WORKER
  // Every round's calls, by kind of waiting, for --plot_data.
  std::vector<std::int64_t> queue_ns;
  std::vector<std::int64_t> sqlite_only_ns;
  for (int round = 0; round < options.rounds; ++round) {
    bench::WorkloadResult results[2];
    // Alternate which kind goes first, so neither always gets the cooler disk.
    for (int k = 0; k < 2; ++k) {
      const bool sqlite_only = (k + round) % 2 == 1;
      if (sqlite_only && options.queue_only) continue;
      bench::WorkloadConfig config;
      config.worker = QEV_SPOOL_WORKER;
      config.dir = workspace.root() / "load";
      config.sqlite_only = sqlite_only;
      config.per_producer = options.per_producer;
      results[sqlite_only ? 1 : 0] = bench::run_workload(config);
    }
    const std::string of = " (round " + std::to_string(round + 1) + ", 4 producers x " +
                           std::to_string(options.per_producer) + ", 4 drainers)";
    bench::print_workload(std::cout, "writer queue" + of, results[0]);
    const std::vector<std::int64_t> queue_round = every_latency(results[0]);
    queue_ns.insert(queue_ns.end(), queue_round.begin(), queue_round.end());
    if (options.queue_only) continue;
    const std::vector<std::int64_t> sqlite_round = every_latency(results[1]);
    sqlite_only_ns.insert(sqlite_only_ns.end(), sqlite_round.begin(), sqlite_round.end());
    bench::print_workload(std::cout, "SQLite-only waiting" + of, results[1]);
    const double ratio = (static_cast<double>(results[0].handed_out) / results[0].seconds) /
                         (static_cast<double>(results[1].handed_out) / results[1].seconds);
    std::cout << std::fixed << std::setprecision(2) << "  every op p99 "
              << latency_at_ms(results[0], 0.99) << " vs " << latency_at_ms(results[1], 0.99)
              << " ms (target <= 25), slowest " << latency_at_ms(results[0], 1.0) << " vs "
              << latency_at_ms(results[1], 1.0)
              << " ms (target <= 250), throughput queue / SQLite-only " << ratio
              << " (target >= 0.8)\n";
  }
  if (!options.plot_data || options.rounds == 0) return true;
  const bool histogram =
      bench::write_plot_file(*options.plot_data, "workload_latency_histogram.csv",
                             bench::latency_histogram_csv(queue_ns, sqlite_only_ns));
  const bool percentiles =
      bench::write_plot_file(*options.plot_data, "workload_latency_percentiles.csv",
                             bench::latency_percentiles_csv(queue_ns, sqlite_only_ns));
  return histogram && percentiles;
#else
  (void)workspace;
  if (options.rounds > 0) std::cout << "\nmulti-process workload skipped: no spool_worker built\n";
  return true;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const WorkloadOptions workload = take_workload_options(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::count_sqlite_syncs();  // before any store is opened
    Workspace workspace;
    g_workspace = &workspace;
    int status = 0;
    if (!workload.only) {
      register_all();
      // The disk's sync floor before and after, measured on the file system
      // the stores are on, tells which state the disk was in.
      const double floor_before = bench::sync_floor_ms(workspace.root(), 200);
      RatioReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      const double floor_after = bench::sync_floor_ms(workspace.root(), 200);
      reporter.print_ratios(std::cout);
      std::cout << "\ndisk sync floor (median of 200 4 KiB write-and-fsync rounds): " << std::fixed
                << std::setprecision(3) << floor_before << " ms before, " << floor_after
                << " ms after\n";
      if (workload.plot_data && !bench::write_plot_file(*workload.plot_data, "ratios.tsv",
                                                        bench::ratios_tsv(reporter.rows())))
        status = 1;
    }
    if (!run_workloads(workspace, workload)) status = 1;
    benchmark::Shutdown();
    g_workspace = nullptr;
    return status;
  } catch (const std::exception& e) {
    std::cerr << "spool_bench: " << e.what() << '\n';
    return 1;
  }
}
