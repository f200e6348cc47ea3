/*
 * Forks one process per drain mode and per producer on a single store, waits for them, and turns
 * the files they wrote into one set of figures. The order is fixed: create the store, set the wait
 * mode, start the sampling thread, spawn drainers and then producers, reap the producers, write
 * the stop file, reap the drainers. A child's failure is noted in the result's problem text while
 * the figures are still gathered, so a caller must look at that text as well.
 */
#include "spool_workload.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "qev/common/internal/spool_lock.hpp"
#include "qev/common/internal/spool_store.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/internal/env.hpp"
#include "support/stats/percentile.hpp"

namespace bench {

namespace {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
using test_support::percentile_ms;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAgent = "load-perch";

// A file that cannot be opened reads as empty, so a worker that left no file adds no figures.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts `worker args...` with standard output and error sent to files. The
// environment is inherited, so the caller sets the wait mode before.
pid_t spawn(const fs::path& worker, std::vector<std::string> args, const fs::path& log_stem) {
  args.insert(args.begin(), worker.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Built before the fork: the sampling thread is already running, and the child of a process with
  // several threads may make only async-signal-safe calls until it execs.
  const std::string out = log_stem.string() + ".stdout";
  const std::string err = log_stem.string() + ".stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves by _exit, which does not flush output buffers copied from the parent; 126
    // and 127 both count as a failed child in run_workload.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
        ::dup2(err_fd, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Returns the raw wait status, to be unpacked with WIFEXITED and WEXITSTATUS. A wait cut short by
// a signal is repeated.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Sets or removes the wait-mode switch for the children, and puts it back.
class WaitMode {
 public:
  explicit WaitMode(bool sqlite_only) : saved_(qev::platform::get_env(spool::WAIT_MODE_ENV)) {
    if (sqlite_only) {
      (void)qev::platform::set_env(spool::WAIT_MODE_ENV, spool::WAIT_MODE_SQLITE_ONLY);
    } else {
      (void)qev::platform::remove_env(spool::WAIT_MODE_ENV);
    }
  }
  ~WaitMode() {
    if (saved_) {
      (void)qev::platform::set_env(spool::WAIT_MODE_ENV, *saved_);
    } else {
      (void)qev::platform::remove_env(spool::WAIT_MODE_ENV);
    }
  }
  WaitMode(const WaitMode&) = delete;
  WaitMode& operator=(const WaitMode&) = delete;

 private:
  // Empty when the variable was not set, so that the destructor removes it instead of leaving an
  // empty value.
  std::optional<std::string> saved_;
};

}  // namespace

WorkloadResult run_workload(const WorkloadConfig& config) {
  WorkloadResult result;
  fs::remove_all(config.dir);
  fs::create_directories(config.dir);
  const fs::path base = config.dir;
  const fs::path stop = config.dir / "stop";
  // The store exists before anyone races to create it.
  if (auto conn = spool::open_spool(kAgent, base); !conn) {
    result.problem = "cannot create the store: " + conn.error().message();
    return result;
  }
  const fs::path log = base / kAgent / "spool.db-wal";

  // Must stay in scope until the last spawn, since each child takes its environment at the fork.
  WaitMode mode(config.sqlite_only);
  std::atomic<bool> sampling{true};
  std::atomic<std::uintmax_t> largest{0};
  std::thread sampler([&] {
    while (sampling) {
      // The log may not exist at a given moment; the error code turns that into a skipped sample
      // instead of an exception that would end the program.
      std::error_code ec;
      const auto size = fs::file_size(log, ec);
      if (!ec && size > largest) largest = size;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const auto start = Clock::now();
  std::vector<pid_t> drainers;
  for (std::size_t i = 0; i < config.drain_modes.size(); ++i) {
    const std::string stem = (config.dir / ("drainer" + std::to_string(i))).string();
    drainers.push_back(
        spawn(config.worker,
              {"drain", base.string(), std::string(kAgent), config.drain_modes[i], "--out",
               stem + ".texts", "--latencies", stem + ".latencies", "--stop-file", stop.string()},
              stem));
  }
  std::vector<pid_t> producers;
  for (int i = 0; i < config.producers; ++i) {
    const std::string stem = (config.dir / ("producer" + std::to_string(i))).string();
    producers.push_back(
        spawn(config.worker,
              {"produce", base.string(), std::string(kAgent), "P" + std::to_string(i),
               std::to_string(config.per_producer), "--latencies", stem + ".latencies"},
              stem));
  }
  for (pid_t pid : producers) {
    const int status = reap(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result.problem += "a producer failed; ";
  }
  // Written only after the last producer has been reaped, so no enqueue can follow it.
  std::ofstream(stop).put('\n');
  for (pid_t pid : drainers) {
    const int status = reap(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result.problem += "a drainer failed; ";
  }
  // Taken before the sampler is joined, so its last sleep is not part of the time.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sampling = false;
  sampler.join();
  result.largest_log = largest;

  std::set<std::string> received;
  // Drainers come first, then producers: with 4 drain modes, i = 5 reads the files of producer1.
  for (std::size_t i = 0; i < config.drain_modes.size() + config.producers; ++i) {
    const bool drainer = i < config.drain_modes.size();
    const std::string stem =
        (config.dir / (drainer ? "drainer" + std::to_string(i)
                               : "producer" + std::to_string(i - config.drain_modes.size())))
            .string();
    std::istringstream latencies(read_file(stem + ".latencies"));
    std::string op;
    std::int64_t ns = 0;
    while (latencies >> op >> ns) result.latencies_ns[op].push_back(ns);
    if (!drainer) continue;
    std::istringstream texts(read_file(stem + ".texts"));
    for (std::string line; std::getline(texts, line);) {
      // A "." line counts one drain and a line starting with "+" one message. The set spans all
      // drainers, so a text handed to two of them adds 2 to handed_out and 1 to duplicates.
      if (line == ".") ++result.drain_commits;
      if (!line.starts_with('+')) continue;
      ++result.handed_out;
      if (!received.insert(line).second) ++result.duplicates;
    }
  }
  // Distinct texts are compared with the configured number, so duplicates cannot hide a loss: 4
  // producers of 2000 with 7998 distinct texts give 2 lost.
  result.lost = config.producers * config.per_producer - static_cast<std::int64_t>(received.size());
  return result;
}

void print_workload(std::ostream& out, const std::string& label, const WorkloadResult& result) {
  out << "\n" << label << "\n";
  out << "  operation                 calls   p50 ms   p99 ms   max ms\n";
  std::vector<std::int64_t> every;
  auto row = [&](const std::string& name, const std::vector<std::int64_t>& values) {
    out << "  " << std::left << std::setw(24) << name << std::right << std::setw(7) << values.size()
        << std::fixed << std::setprecision(2) << std::setw(9) << percentile_ms(values, 0.50)
        << std::setw(9) << percentile_ms(values, 0.99) << std::setw(9) << percentile_ms(values, 1.0)
        << "\n";
  };
  for (const auto& [op, values] : result.latencies_ns) {
    row(op, values);
    every.insert(every.end(), values.begin(), values.end());
  }
  row("every operation", every);
  // Relies on std::fixed, which row has left set on the stream: 12.34 s prints as 12.3.
  out << std::setprecision(1) << "  " << result.seconds << " s wall, " << std::setprecision(0)
      << static_cast<double>(result.handed_out) / result.seconds << " messages/s, "
      << std::setprecision(2) << "drains that handed out " << result.drain_commits << " ("
      << (result.drain_commits > 0
              ? static_cast<double>(result.handed_out) / static_cast<double>(result.drain_commits)
              : 0.0)
      << " messages each), " << result.duplicates << " duplicates, " << result.lost << " lost, "
      << "log at most " << std::setprecision(2)
      << static_cast<double>(result.largest_log) / (1024.0 * 1024.0) << " MiB";
  if (!result.problem.empty()) out << ", PROBLEM: " << result.problem;
  out << "\n";
}

}  // namespace bench
