// Producers and drainers in separate processes on one store, the way agents
// use a spool: each producer enqueues its messages as fast as it can, each
// drainer drains in a loop and pauses 1 ms after a drain that found nothing.
// Run once with writers queueing on the spool's writer lock and once with
// SQLite's busy wait alone (QEV_SPOOL_WAIT=sqlite in the children), so the two
// kinds of waiting are compared on the same machine in the same minute.
//
// The children are tests/programs/spool_worker. Every call's latency comes
// from the workers' latency files; the log's size is sampled every 2 ms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct WorkloadConfig {
  std::filesystem::path worker;  // the spool_worker program
  std::filesystem::path dir;     // a fresh directory for this run's files
  bool sqlite_only = false;      // SQLite's busy wait alone, no writer lock
  int producers = 4;
  std::int64_t per_producer = 2000;
  std::vector<std::string> drain_modes = {"all", "non_deferred", "one", "one"};
};

struct WorkloadResult {
  std::map<std::string, std::vector<std::int64_t>> latencies_ns;  // by operation
  double seconds = 0;              // first child started to last child ended
  std::int64_t handed_out = 0;     // texts the drainers received
  std::int64_t drain_commits = 0;  // drain calls that handed something out
  std::int64_t duplicates = 0;     // texts received more than once
  std::int64_t lost = 0;           // messages enqueued but never received
  std::uintmax_t largest_log = 0;  // bytes
  std::string problem;             // empty when every child ended cleanly
};

WorkloadResult run_workload(const WorkloadConfig& config);

// Prints one row per operation (and "every op") with count, p50, p99 and
// slowest call in milliseconds, then throughput and the checks.
void print_workload(std::ostream& out, const std::string& label, const WorkloadResult& result);

}  // namespace bench
