#include "selfcheck/harness/pool.hpp"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "selfcheck/harness/abandoned.hpp"
#include "selfcheck/harness/check.hpp"
#include "selfcheck/harness/execute.hpp"
#include "selfcheck/harness/put.hpp"
#include "selfcheck/harness/run_record.hpp"
#include "selfcheck/platform/crash.hpp"

namespace qev::harness::detail {

std::atomic<std::size_t> stuck_threads{0};

namespace {

std::atomic<std::int64_t> notice_after_ns{std::chrono::nanoseconds(kLongRunningNotice).count()};

using Clock = std::chrono::steady_clock;

enum class CaseState { kQueued, kRunning, kDone, kTimedOut };

struct Worker {
  std::thread thread;
  bool abandoned = false;
};

// Shared by the caller, the workers and the watchdog; everything below `mu`
// is guarded by it. Held through shared_ptr so that an abandoned worker keeps
// it alive after run_cases() has returned.
struct Pool {
  Pool(std::vector<Case> cases, const PoolOptions& options, Reporter& reporter)
      : order(std::move(cases)),
        timeout(options.timeout),
        notice(options.long_running_notice),
        execute(options.execute),
        retries(options.retries),
        reporter(&reporter),
        states(order.size(), CaseState::kQueued),
        noticed(order.size(), false),
        started(order.size()),
        runner(order.size(), nullptr),
        runs(order.size(), 0),
        earlier_tries(order.size()),
        results(order.size()) {
    abandoned.reserve(order.size());  // no allocation when a case times out
  }

  const std::vector<Case> order;
  const std::optional<std::chrono::nanoseconds> timeout;
  const std::chrono::nanoseconds notice;
  const CaseExecutor execute;
  const unsigned retries;

  std::mutex mu;
  std::condition_variable cv;
  Reporter* reporter;  // not touched once every case is reported
  std::size_t next = 0;
  std::size_t reported = 0;
  std::size_t live_workers = 0;  // started, neither finished nor abandoned
  bool stopping = false;
  std::vector<CaseState> states;
  std::vector<bool> noticed;  // told the reporter that it runs long
  std::vector<Clock::time_point> started;
  std::vector<Worker*> runner;
  std::vector<CaseRunId> runs;
  std::vector<CaseRunId> abandoned;  // runs of the cases that timed out
  std::vector<std::vector<FailedTry>> earlier_tries;
  std::vector<CaseResult> results;
  std::list<Worker> workers;  // a list: workers keep pointers to their entries
};

void finish_case(Pool& pool, std::size_t i, CaseResult result) {
  pool.results[i] = std::move(result);
  pool.reporter->case_finished(pool.results[i]);
  ++pool.reported;
  pool.cv.notify_all();
}

// Takes the next queued case for `self`. Call with `mu` held.
std::size_t claim_next(Pool& pool, Worker* self) {
  const std::size_t i = pool.next++;
  pool.states[i] = CaseState::kRunning;
  pool.runner[i] = self;
  pool.reporter->case_started(pool.order[i].name);
  return i;
}

// Starts a try of case `i`: a fresh run and deadline. Call with `mu` held.
CaseRunId start_try(Pool& pool, std::size_t i) {
  pool.started[i] = Clock::now();
  pool.runs[i] = next_case_run();
  pool.cv.notify_all();  // the watchdog picks up the new deadline
  return pool.runs[i];
}

struct TryEnd {
  CaseOutcome outcome;
  std::chrono::nanoseconds elapsed{0};
};

// Runs one try of `c` on the calling thread. Call without `mu`.
TryEnd run_try(const Pool& pool, const Case& c, CaseRunId run) {
  const Clock::time_point start = Clock::now();
  TryEnd end;
  {
    RunningSlot slot(c);
    end.outcome = pool.execute ? pool.execute(c, run) : execute_case(c, run);
  }
  end.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return end;
}

// Keeps a failed try of case `i` that is to be run again, and tells the
// reporter. Call with `mu` held.
void record_failed_try(Pool& pool, std::size_t i, TryEnd end) {
  std::vector<FailedTry>& earlier = pool.earlier_tries[i];
  earlier.push_back(
      {std::move(end.outcome.message), end.elapsed, end.outcome.where, end.outcome.timed_out});
  pool.reporter->case_retrying(pool.order[i].name, earlier.back(), earlier.size());
}

void worker_main(std::shared_ptr<Pool> pool, Worker* self) {
  // Before any case runs here: a case that overflows this thread's stack
  // still gets its crash report.
  selfcheck::platform::ThreadCrashStack crash_stack;
  std::unique_lock lock(pool->mu);
  while (!pool->stopping && pool->next < pool->order.size()) {
    const std::size_t i = claim_next(*pool, self);
    const Case& c = pool->order[i];
    for (;;) {
      const CaseRunId run = start_try(*pool, i);
      lock.unlock();
      TryEnd end = run_try(*pool, c, run);
      lock.lock();
      if (pool->states[i] == CaseState::kTimedOut) {
        // Already reported; a replacement worker has taken over the queue.
        stuck_threads.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      if (end.outcome.passed || pool->earlier_tries[i].size() >= pool->retries) {
        pool->states[i] = CaseState::kDone;
        finish_case(*pool, i,
                    {c.name, end.outcome.passed, std::move(end.outcome.message), end.elapsed,
                     end.outcome.where, end.outcome.timed_out, std::move(pool->earlier_tries[i])});
        break;
      }
      record_failed_try(*pool, i, std::move(end));
    }
  }
  --pool->live_workers;
}

// Fails every case still queued; used when no worker is left to run them.
void fail_queued(Pool& pool, const std::string& why) {
  while (pool.next < pool.order.size()) {
    const std::size_t i = pool.next++;
    pool.states[i] = CaseState::kDone;
    finish_case(pool, i, {pool.order[i].name, false, "not run: " + why, {}});
  }
}

// Call with `mu` held.
void start_worker(const std::shared_ptr<Pool>& pool) {
  Worker& worker = pool->workers.emplace_back();
  try {
    worker.thread = std::thread(worker_main, pool, &worker);
    ++pool->live_workers;
  } catch (const std::system_error& error) {
    pool->workers.pop_back();
    if (pool->live_workers == 0) {
      fail_queued(*pool, std::string("no worker thread could be started: ") + error.what());
    }
  }
}

// Call with `mu` held.
void time_out(const std::shared_ptr<Pool>& pool, std::size_t i, Clock::time_point now) {
  Pool& p = *pool;
  p.states[i] = CaseState::kTimedOut;
  p.runner[i]->abandoned = true;
  p.abandoned.push_back(p.runs[i]);
  --p.live_workers;
  stuck_threads.fetch_add(1, std::memory_order_relaxed);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - p.started[i]);
  finish_case(p, i,
              {.name = p.order[i].name,
               .passed = false,
               .message = "timed out after " + show_duration(*p.timeout),
               .elapsed = elapsed,
               .timed_out = true,
               .earlier_tries = std::move(p.earlier_tries[i])});
  if (p.next < p.order.size()) start_worker(pool);
}

void watchdog_main(std::shared_ptr<Pool> pool) {
  std::unique_lock lock(pool->mu);
  while (!pool->stopping) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> earliest;
    const auto wake_at = [&earliest](Clock::time_point t) {
      if (!earliest || t < *earliest) earliest = t;
    };
    for (std::size_t i = 0; i < pool->next; ++i) {
      if (pool->states[i] != CaseState::kRunning) continue;
      if (pool->timeout) {
        const Clock::time_point deadline =
            pool->started[i] + std::chrono::duration_cast<Clock::duration>(*pool->timeout);
        if (deadline <= now) {
          time_out(pool, i, now);
          continue;
        }
        wake_at(deadline);
      }
      if (pool->noticed[i]) continue;
      const Clock::time_point notice_at =
          pool->started[i] + std::chrono::duration_cast<Clock::duration>(pool->notice);
      if (notice_at <= now) {
        pool->noticed[i] = true;
        pool->reporter->case_running_long(pool->order[i].name, pool->notice);
      } else {
        wake_at(notice_at);
      }
    }
    if (earliest) {
      pool->cv.wait_until(lock, *earliest);
    } else {
      pool->cv.wait(lock);
    }
  }
}

}  // namespace

std::chrono::nanoseconds long_running_notice() noexcept {
  return std::chrono::nanoseconds(notice_after_ns.load(std::memory_order_relaxed));
}

void set_long_running_notice(std::chrono::nanoseconds after) noexcept {
  notice_after_ns.store(after.count(), std::memory_order_relaxed);
}

std::vector<CaseResult> run_cases(std::vector<Case> order, const PoolOptions& options,
                                  Reporter& reporter, std::ostream& err) {
  if (order.empty()) return {};
  auto pool = std::make_shared<Pool>(std::move(order), options, reporter);
  const std::size_t threads =
      std::min<std::size_t>(std::max(options.threads, 1u), pool->order.size());

  std::thread watchdog;
  std::unique_lock lock(pool->mu);
  for (std::size_t i = 0; i < threads; ++i) start_worker(pool);
  try {
    watchdog = std::thread(watchdog_main, pool);
  } catch (const std::system_error& error) {
    // The cases still run, only without their deadline and notices; the
    // missing deadline is what the user asked for and must hear about.
    if (pool->timeout) {
      put(err, std::string("warning: no deadline for the cases: the watchdog thread could not be "
                           "started: ") +
                   error.what() + "\n");
    }
  }
  pool->cv.wait(lock, [&] { return pool->reported == pool->order.size(); });
  pool->stopping = true;
  pool->cv.notify_all();
  lock.unlock();
  if (watchdog.joinable()) watchdog.join();

  // The watchdog is gone, so no worker becomes abandoned from here on.
  std::vector<std::thread> finishing;
  lock.lock();
  for (Worker& worker : pool->workers) {
    if (worker.abandoned) {
      worker.thread.detach();
    } else {
      finishing.push_back(std::move(worker.thread));
    }
  }
  std::vector<CaseResult> results = pool->results;
  const std::vector<CaseRunId> abandoned = pool->abandoned;
  lock.unlock();
  for (std::thread& thread : finishing) thread.join();
  // Only the abandoned cases are left; release what they hold.
  run_abandoned_cleanups(abandoned);
  return results;
}

}  // namespace qev::harness::detail
