// The cost of --isolate: a full run of the self-check's cases in one process
// and with each case in a child process of its own, side by side, both as
// wall-clock time of the whole zib-selfcheck run (its start-up included).
//
//   isolate_bench [benchmark flags] [PROGRAM [ARGS...]]
//
// PROGRAM and ARGS name the self-check to start (default: the zib-selfcheck
// built beside this benchmark), so that the Windows build can be measured
// under Wine: `isolate_bench /usr/lib/wine/wine64 .../zib-selfcheck.exe`.
// Both runs use the self-check's default --test-threads (the hardware
// threads). After the table the run prints the ratio the target is about:
// isolated at most 3 times the in-process time on Linux.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "selfcheck/platform/process.hpp"
#include "selfcheck/platform/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 5;

std::vector<std::string> g_command = {QEV_SELFCHECK};
struct Total {
  double seconds = 0;
  std::size_t runs = 0;
};
std::map<std::string, Total> g_totals;  // wall time of every timed run, by mode

// One whole run; false when the self-check did not start or failed.
bool run_selfcheck(const std::vector<std::string>& extra, const fs::path& out) {
  std::vector<std::string> args(g_command.begin() + 1, g_command.end());
  args.insert(args.end(), extra.begin(), extra.end());
  qev::selfcheck::platform::ProcessOptions options;
  options.stdout_file = out;
  options.stderr_to_stdout = true;
  auto child = qev::selfcheck::platform::Process::start(g_command.front(), args, options);
  return child && child->wait().exited_with(0);
}

void BM_SelfCheck(benchmark::State& state, std::string mode, std::vector<std::string> extra) {
  auto temp = qev::selfcheck::platform::temp_directory();
  if (!temp) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const fs::path out = *temp / "qev-isolate-bench-output";
  extra.push_back("-q");
  Total& total = g_totals[mode];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!run_selfcheck(extra, out)) {
      state.SkipWithError("the self-check did not pass; its output is in the temp directory");
      return;
    }
    total.seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++total.runs;
  }
  std::error_code ignored;
  fs::remove(out, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) g_command.assign(argv + 1, argv + argc);
  // The two alternate, one run each at a time, so that a change in the
  // machine's load (other builds share it) reaches both alike.
  for (int round = 1; round <= kRounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("selfcheck/in_process" + suffix).c_str(), BM_SelfCheck,
                                 "in_process", std::vector<std::string>{})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark(("selfcheck/isolated" + suffix).c_str(), BM_SelfCheck, "isolated",
                                 std::vector<std::string>{"--isolate"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Total& in_process = g_totals["in_process"];
  const Total& isolated = g_totals["isolated"];
  if (in_process.runs > 0 && isolated.runs > 0) {
    const double a = in_process.seconds / static_cast<double>(in_process.runs);
    const double b = isolated.seconds / static_cast<double>(isolated.runs);
    std::cout << std::fixed << std::setprecision(3) << "\nmean wall time per full run: in process "
              << a << " s, isolated " << b << " s; isolated / in process = " << std::setprecision(2)
              << b / a << " (target on Linux: at most 3)\n";
  }
  return 0;
}
