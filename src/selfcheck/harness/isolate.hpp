// Running each case in a child process of its own (--isolate).
//
// The parent starts this same executable once per case with the hidden
// arguments `--isolated-child DIR NAME`. DIR is a directory the parent made
// for that child alone and removes once it has ended; it holds:
//   tmp/    the child's system temporary directory (TMPDIR, TMP and TEMP
//           point there), so that every scratch directory of the case goes
//           when DIR goes, even when the child was killed;
//   input   an empty file, the child's standard input;
//   output  the child's standard output and error, interleaved;
//   result  what the child says of its case, one record:
//             "ok\n"
//             "failed\n" LINE "\n" FILE "\n" MESSAGE   (LINE 0: no place)
//             "crash " SIGNAL "\n"                     (written by the crash hook)
//             "exit exit()\n" or "exit quick_exit()\n"  (written by the exit hook)
// A child that ends without a record (killed, or dead before its hooks
// could run) is judged by how its process ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "selfcheck/harness/case.hpp"
#include "selfcheck/harness/execute.hpp"

namespace qev::harness::detail {

inline constexpr std::string_view kIsolatedChildOption = "--isolated-child";

// The most of a failed child's output shown with its failure; the rest is
// cut off with a note saying how much there was.
inline constexpr std::size_t kMaxChildOutput = std::size_t{1024} * 1024;

// Whether `args` asks for the child side: exactly the option, DIR and NAME.
bool is_isolated_child(const std::vector<std::string>& args);

// The child side: runs the case of `cases` named exactly args[2] on a worker
// thread and writes its record to args[1]/result. Returns the exit status:
// kExitOk when the record was written (pass or fail), kExitFailed otherwise.
// A crash or an exit() during the case writes the record from the hooks.
int run_isolated_child(std::span<const Case> cases, const std::vector<std::string>& args,
                       std::ostream& err);

// The parent side: starts a child per case and turns how it ended into the
// case's outcome. Safe to use from several worker threads at once.
class IsolatedRunner {
 public:
  // Makes the run's directory under the system temporary directory; the
  // children's directories go inside it. `timeout` is the per-case deadline,
  // after which the child is killed.
  explicit IsolatedRunner(std::optional<std::chrono::nanoseconds> timeout);
  // Removes the run's directory.
  ~IsolatedRunner();

  IsolatedRunner(const IsolatedRunner&) = delete;
  IsolatedRunner& operator=(const IsolatedRunner&) = delete;

  // Runs `c` in a child and waits for it (at most the timeout). Never throws.
  CaseOutcome run(const Case& c, CaseRunId run) noexcept;

 private:
  CaseOutcome run_child(const Case& c, CaseRunId run);

  std::optional<std::chrono::nanoseconds> timeout_;
  std::optional<std::filesystem::path> executable_;
  std::optional<std::filesystem::path> base_;
  std::string setup_error_;  // why no child can start; empty when they can
};

}  // namespace qev::harness::detail
