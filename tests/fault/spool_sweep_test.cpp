// Every spool operation that writes, run with a failure at its first file call,
// then its second, and so on, until a run completes without reaching the
// failure; for each kind of failure, once (a transient fault) and from then on
// (a persistent one). The calls counted are the platform layer's (directory
// creation, the writer-queue lock, directory syncs, the marker) and SQLite's
// (opens, reads, writes, syncs, truncations, locks, the shared-memory index),
// through one counter.
//
// After every run, with the fault cleared, the store is opened afresh by the
// library's own code, as the next process would open it, and must be sound
// and hold exactly what the operation reported:
//  - a queued message is there once, pending; a failed enqueue left nothing;
//  - a drain that succeeded marked exactly what it handed out, a failed one
//    handed out and marked nothing;
//  - a marking is all or nothing, as reported;
//  - rows the operation does not touch are as they were.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_test_support.hpp"
#include "qev/common/spool.hpp"
#include "qev/common/internal/spool_store.hpp"
#include "spool_fault_support.hpp"
#include "support/fault/fault.hpp"
#include "support/fault/fault_vfs.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
namespace fault = qev::platform::fault;
using fault_support::Row;
using fault_support::StoreState;

constexpr const char* kSweepAgent = "agent-7";

// What one run of an operation reported.
struct Outcome {
  bool ok = false;
  std::string error;                // the failure's diagnostic when !ok
  bool unknown = false;             // failed, but may still take effect
  std::vector<std::string> handed;  // texts a drain handed out
};

struct SweptOperation {
  const char* name;
  // Runs the operation on the store of kSweepAgent under `base`; `before` is
  // what the store held.
  std::function<Outcome(const fs::path& base, const StoreState& before)> run;
  // Adds a failure to `problems` when `after` does not follow from `before`
  // and the outcome.
  std::function<void(const StoreState& before, const Outcome& outcome, const StoreState& after,
                     std::vector<std::string>& problems)>
      check;
  bool fresh_store = false;  // run on a base holding no store yet
};

template <class T>
Outcome outcome_of(const std::expected<T, spool::SpoolError>& result) {
  Outcome o;
  o.ok = result.has_value();
  if (!o.ok) {
    o.error = spool::diagnostic(result.error());
    o.unknown = result.error().outcome_unknown();
  }
  return o;
}

// The rows a drain would hand out, in order, as delivery texts, or as bodies.
std::vector<std::string> pending_texts(const StoreState& s, bool with_deferred,
                                       bool as_delivered = true) {
  std::vector<std::string> texts;
  for (const auto& [id, row] : s.rows) {
    if (row.delivered || (row.deferred && !with_deferred)) continue;
    if (row.ttl_seconds > 0) continue;  // the fixture's lifetimes have all run out
    texts.push_back(as_delivered ? spool::delivery_text(row.from_id, row.body) : row.body);
  }
  return texts;
}

// Rows other than `except` kept their state; expired ones may be purged.
void others_unchanged(const StoreState& before, const StoreState& after,
                      const std::set<std::int64_t>& except, std::vector<std::string>& problems) {
  for (const auto& [id, row] : before.rows) {
    if (except.contains(id)) continue;
    auto it = after.rows.find(id);
    if (it == after.rows.end()) {
      if (row.ttl_seconds == 0) problems.push_back("row " + row.body + " lost");
      continue;
    }
    if (it->second.delivered != row.delivered) {
      problems.push_back("row " + row.body + " changed its delivered flag");
    }
  }
}

void check_enqueue(const char* body, bool deferred, const StoreState& before,
                   const Outcome& outcome, const StoreState& after,
                   std::vector<std::string>& problems) {
  others_unchanged(before, after, {}, problems);
  const int n = after.count(body);
  if (outcome.ok) {
    if (n != 1) problems.push_back("queued message present " + std::to_string(n) + " times");
    const Row* row = after.find(body);
    if (row != nullptr && (row->delivered || row->deferred != deferred)) {
      problems.push_back("queued message stored with the wrong state");
    }
  } else if (n > (outcome.unknown ? 1 : 0)) {
    problems.push_back("failed enqueue left its message in the store " + std::to_string(n) +
                       " times");
  }
}

// The pending rows whose delivery texts are among `texts`.
std::set<std::int64_t> ids_of(const StoreState& s, const std::vector<std::string>& texts) {
  std::set<std::int64_t> ids;
  for (const auto& [id, row] : s.rows) {
    if (row.delivered) continue;
    for (const auto& t : texts) {
      if (spool::delivery_text(row.from_id, row.body) == t) ids.insert(id);
    }
  }
  return ids;
}

void check_drain(const std::vector<std::string>& expected, const StoreState& before,
                 const Outcome& outcome, const StoreState& after,
                 std::vector<std::string>& problems) {
  if (!outcome.ok) {
    if (!outcome.handed.empty()) problems.push_back("failed drain handed something out");
    // A drain whose outcome is unknown marked all it would have handed out,
    // or nothing.
    const auto would = ids_of(before, expected);
    bool all_marked = !would.empty();
    for (std::int64_t id : would) {
      auto it = after.rows.find(id);
      all_marked = all_marked && it != after.rows.end() && it->second.delivered;
    }
    others_unchanged(before, after,
                     outcome.unknown && all_marked ? would : std::set<std::int64_t>{}, problems);
    return;
  }
  if (outcome.handed != expected) problems.push_back("drain handed out the wrong rows");
  const auto marked = ids_of(before, outcome.handed);
  others_unchanged(before, after, marked, problems);
  for (std::int64_t id : marked) {
    auto it = after.rows.find(id);
    if (it == after.rows.end() || !it->second.delivered) {
      problems.push_back("handed-out row " + std::to_string(id) + " not marked delivered");
    }
  }
}

std::vector<SweptOperation> swept_operations() {
  std::vector<SweptOperation> ops;
  for (bool deferred : {false, true}) {
    for (bool fresh : {false, true}) {
      const char* name =
          deferred ? (fresh ? "spool_message_deferred (new store)" : "spool_message_deferred")
                   : (fresh ? "spool_message (new store)" : "spool_message");
      ops.push_back(
          {name,
           [deferred](const fs::path& base, const StoreState&) {
             auto r = deferred ? spool::spool_message_deferred(kSweepAgent, "from", "new", base)
                               : spool::spool_message(kSweepAgent, "from", "new", base);
             return outcome_of(r);
           },
           [deferred](const StoreState& b, const Outcome& o, const StoreState& a,
                      std::vector<std::string>& p) { check_enqueue("new", deferred, b, o, a, p); },
           fresh});
    }
  }
  ops.push_back(
      {"drain_all",
       [](const fs::path& base, const StoreState&) {
         auto r = spool::drain_all(kSweepAgent, base);
         Outcome o = outcome_of(r);
         if (r) o.handed = *r;
         return o;
       },
       [](const StoreState& b, const Outcome& o, const StoreState& a, std::vector<std::string>& p) {
         check_drain(pending_texts(b, true), b, o, a, p);
       }});
  ops.push_back(
      {"drain_non_deferred",
       [](const fs::path& base, const StoreState&) {
         auto r = spool::drain_non_deferred(kSweepAgent, base);
         Outcome o = outcome_of(r);
         if (r) o.handed = *r;
         return o;
       },
       [](const StoreState& b, const Outcome& o, const StoreState& a, std::vector<std::string>& p) {
         check_drain(pending_texts(b, false), b, o, a, p);
       }});
  ops.push_back(
      {"drain_one",
       [](const fs::path& base, const StoreState&) {
         auto r = spool::drain_one(kSweepAgent, base);
         Outcome o = outcome_of(r);
         if (r && *r) o.handed.push_back(**r);
         return o;
       },
       [](const StoreState& b, const Outcome& o, const StoreState& a, std::vector<std::string>& p) {
         auto all = pending_texts(b, true);
         all.resize(std::min<std::size_t>(all.size(), 1));
         check_drain(all, b, o, a, p);
       }});
  ops.push_back(
      {"mark_delivered",
       [](const fs::path& base, const StoreState& before) {
         std::vector<std::int64_t> ids;
         for (const auto& [id, row] : before.rows) {
           if (!row.delivered && row.ttl_seconds == 0) ids.push_back(id);
         }
         return outcome_of(spool::mark_delivered(kSweepAgent, ids, base));
       },
       [](const StoreState& b, const Outcome& o, const StoreState& a, std::vector<std::string>& p) {
         std::set<std::int64_t> ids;
         for (const auto& [id, row] : b.rows) {
           if (!row.delivered && row.ttl_seconds == 0) ids.insert(id);
         }
         others_unchanged(b, a, ids, p);
         std::size_t marked = 0;
         for (std::int64_t id : ids) {
           auto it = a.rows.find(id);
           marked += it != a.rows.end() && it->second.delivered ? 1 : 0;
         }
         if (o.ok && marked != ids.size()) p.push_back("marking reported done, not all marked");
         if (!o.ok && marked != 0 && !(o.unknown && marked == ids.size())) {
           p.push_back("failed marking marked rows");
         }
       }});
  ops.push_back(
      {"peek_all (purges)",
       [](const fs::path& base, const StoreState&) {
         auto r = spool::peek_all(kSweepAgent, base);
         Outcome o = outcome_of(r);
         if (r) {
           for (const auto& m : *r) o.handed.push_back(m.body);
         }
         return o;
       },
       [](const StoreState& b, const Outcome& o, const StoreState& a, std::vector<std::string>& p) {
         others_unchanged(b, a, {}, p);
         if (o.ok && o.handed != pending_texts(b, true, false))
           p.push_back("peek saw the wrong rows");
         if (o.ok) {
           for (const auto& [id, row] : a.rows) {
             if (row.ttl_seconds > 0) p.push_back("peek reported success, expired row kept");
           }
         }
       }});
  return ops;
}

// The store every run starts from: pending rows (one deferred), a delivered
// one and two whose lifetime ran out long ago.
void make_fixture(const fs::path& base) {
  ASSERT_TRUE(spool::spool_message(kSweepAgent, "a", "first", base));
  ASSERT_TRUE(spool::spool_message(kSweepAgent, "", "second", base));
  ASSERT_TRUE(spool::spool_message_deferred(kSweepAgent, "b", "deferred", base));
  ASSERT_TRUE(spool::spool_message(kSweepAgent, "c", "third", base));
  auto one = spool::drain_one(kSweepAgent, base);
  ASSERT_TRUE(one && *one);
  auto conn = spool::open_spool(kSweepAgent, base);
  ASSERT_TRUE(conn);
  for (const char* body : {"expired-1", "expired-2"}) {
    ASSERT_TRUE(conn->execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('x', ?1, 1000, 5)",
        {std::string_view(body)}));
  }
}

// What the sweep of one operation found.
struct SweepResult {
  std::uint64_t runs = 0;
  std::uint64_t failures_reported = 0;
  std::uint64_t outcomes_unknown = 0;
  std::vector<std::string> problems;  // the first broken run's, if any
};

const char* persistence_name(fault::Persistence p) {
  return p == fault::Persistence::once ? "once" : "from then on";
}

const char* error_in_words(fault::Error e) {
  switch (e) {
    case fault::Error::no_space:
      return "no space";
    case fault::Error::io_error:
      return "I/O error";
    case fault::Error::access_denied:
      return "access denied";
  }
  return "?";
}

// Sweeps `op` in the directory `work`: runs it on a copy of `fixture` with a
// failure at each call in turn, for every error kind and persistence. Runs
// on a thread of its own; the fault plan is the thread's.
SweepResult sweep(const SweptOperation& op, const fs::path& fixture,
                  const StoreState& fixture_state, const fs::path& work) {
  constexpr fault::Error kErrors[] = {fault::Error::no_space, fault::Error::io_error,
                                      fault::Error::access_denied};
  constexpr fault::Persistence kPersistence[] = {fault::Persistence::once,
                                                 fault::Persistence::from_then_on};
  // A guard against an operation that never stops calling, not a limit on
  // what is swept: no operation here makes a fraction of this many calls.
  constexpr std::uint64_t kRunaway = 100000;

  SweepResult result;
  for (fault::Error error : kErrors) {
    for (fault::Persistence persistence : kPersistence) {
      for (std::uint64_t at = 1;; ++at) {
        const std::string where = std::string(op.name) + ", fault at call " + std::to_string(at) +
                                  " (" + error_in_words(error) + ", " + persistence_name(persistence) +
                                  "): ";
        if (at >= kRunaway) {
          result.problems.push_back(where + "the sweep does not end");
          return result;
        }
        const fs::path base = work / "run";
        std::error_code ec;
        fs::remove_all(base, ec);
        if (op.fresh_store) {
          fs::create_directories(base);
        } else {
          fault_support::copy_dir(fixture, base);
        }
        const StoreState before = op.fresh_store ? StoreState{true, "", "ok", {}} : fixture_state;

        Outcome outcome;
        fault::arm({at, error, persistence});
        try {
          outcome = op.run(base, before);
        } catch (const std::exception& e) {
          fault::disarm();
          result.problems.push_back(where + "exception escaped: " + e.what());
          return result;
        }
        const bool fired = fault::fired();
        fault::disarm();

        const StoreState after = fault_support::read_store(kSweepAgent, base);
        std::vector<std::string> problems;
        if (!after.opened) {
          // A new store whose directory was never made is fine when the
          // enqueue failed; anything else must open.
          if (!(op.fresh_store && !outcome.ok)) {
            problems.push_back("store does not open: " + after.problem);
          }
        } else {
          if (after.integrity != "ok") problems.push_back("integrity: " + after.integrity);
          if (!after.problem.empty()) problems.push_back(after.problem);
          op.check(before, outcome, after, problems);
        }
        for (const auto& problem : problems) {
          result.problems.push_back(where + problem +
                                    (outcome.ok ? " [operation reported success]"
                                                : " [operation failed: " + outcome.error + "]"));
        }
        if (!problems.empty()) return result;  // the first broken run says enough
        ++result.runs;
        result.failures_reported += outcome.ok ? 0 : 1;
        result.outcomes_unknown += outcome.unknown ? 1 : 0;
        if (!fired) break;
      }
    }
  }
  return result;
}

TEST(SpoolFaultSweep, EveryCallOfEveryWritingOperation) {
  fault_test::Scratch scratch("spool-sweep");
  // The marker an enqueue leaves goes under the suite home.
  fault_test::EnvSetting home("QEV_HOME", (scratch.path() / "home").string());
  // What is swept is what the library does when a call fails, not the disk:
  // SQLite's syncs are not passed on, which makes the sweep many times faster.
  fault::SkipRealSyncs fast;
  const fs::path fixture = scratch.path() / "fixture";
  make_fixture(fixture);
  if (HasFatalFailure()) return;
  const StoreState fixture_state = fault_support::read_store(kSweepAgent, fixture);
  ASSERT_EQ(fixture_state.integrity, "ok");

  // Each operation is swept on a thread of its own, in a directory of its
  // own: the runs mostly wait for the file system.
  const std::vector<SweptOperation> ops = swept_operations();
  std::vector<SweepResult> results(ops.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          results[i] = sweep(ops[i], fixture, fixture_state, scratch.path() / std::to_string(i));
        } catch (const std::exception& e) {
          results[i].problems.push_back(std::string(ops[i].name) +
                                        ": the sweep itself failed: " + e.what());
        }
      });
    }
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    for (const auto& problem : results[i].problems) ADD_FAILURE() << problem;
    std::cout << "[ sweep    ] " << ops[i].name << ": " << results[i].runs << " runs, "
              << results[i].failures_reported << " reported failures ("
              << results[i].outcomes_unknown << " of unknown outcome), "
              << results[i].problems.size() << " problems\n";
  }
}

}  // namespace
