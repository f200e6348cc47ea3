#include "selfcheck/case_guards.hpp"

#include <map>
#include <mutex>
#include <set>
#include <span>
#include <system_error>

#include "qev/platform/internal/env.hpp"
#include "selfcheck/harness/case.hpp"
#include "selfcheck/harness/check.hpp"
#include "selfcheck/harness/random_text.hpp"
#include "selfcheck/platform/temp_dir.hpp"

namespace qev::case_guards {

std::mutex ENV_LOCK;

EnvSnapshot::EnvSnapshot(const std::vector<std::string_view>& names) {
  saved_.reserve(names.size());
  for (std::string_view name : names)
    saved_.emplace_back(std::string(name), platform::get_env(name));
}

EnvSnapshot::~EnvSnapshot() {
  // Every variable is restored even when an earlier one fails; each failure
  // fails the case that owns the guard.
  for (const auto& [name, value] : saved_) {
    auto restored = value ? platform::set_env(name, *value) : platform::remove_env(name);
    if (!restored) {
      std::string message = "failed to restore environment variable " + name + ": ";
      message += restored.error().message();
      harness::fail_current_case(message);
    }
  }
}

namespace {

// The scratch directories that exist now, each with the case run that made
// it. A case abandoned after its deadline never unwinds while the run lasts,
// so the runner asks for its directories through remove_abandoned().
struct LiveScratch {
  std::mutex mu;
  std::map<const ScratchDir*, std::pair<std::filesystem::path, harness::CaseRunId>> dirs;
  // Runs already cleaned up: a directory they make from now on would outlive
  // the run, so they get none.
  std::set<harness::CaseRunId> reaped;
};

// Never destroyed: abandoned cases may still create or drop directories
// while the process exits.
LiveScratch& live_scratch() {
  static auto* instance = new LiveScratch;
  return *instance;
}

void remove_abandoned(std::span<const harness::CaseRunId> abandoned) noexcept {
  std::vector<std::filesystem::path> doomed;
  try {
    LiveScratch& live = live_scratch();
    std::lock_guard lock(live.mu);
    for (harness::CaseRunId run : abandoned) {
      if (run != 0) live.reaped.insert(run);
    }
    for (const auto& [guard, entry] : live.dirs) {
      if (live.reaped.contains(entry.second)) doomed.push_back(entry.first);
    }
  } catch (...) {
    // Out of memory: leave the directories rather than fail the run.
  }
  // The case may still be writing there, and may even make the directory
  // again; that much is left to chance.
  for (const std::filesystem::path& path : doomed) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

// False when the calling case's run was already cleaned up after its
// deadline; the directory must then go at once.
bool register_live(const ScratchDir* guard, const std::filesystem::path& path) {
  static std::once_flag hooked;
  std::call_once(hooked, [] { harness::add_abandoned_cleanup(&remove_abandoned); });
  const harness::CaseRunId run = harness::current_case_run();
  LiveScratch& live = live_scratch();
  std::lock_guard lock(live.mu);
  if (run != 0 && live.reaped.contains(run)) return false;
  live.dirs.emplace(guard, std::pair(path, run));
  return true;
}

void unregister_live(const ScratchDir* guard) noexcept {
  try {
    LiveScratch& live = live_scratch();
    std::lock_guard lock(live.mu);
    live.dirs.erase(guard);
  } catch (...) {
    // Only a failed lock gets here; the entry then names a removed directory,
    // which a later cleanup removes again harmlessly.
  }
}

}  // namespace

ScratchDir::ScratchDir() {
  auto temp = selfcheck::platform::temp_directory();
  if (!temp) harness::fail("cannot use " + selfcheck::platform::diagnostic(temp.error()));
  std::error_code last_error;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::filesystem::path candidate = *temp / ("qev-case-" + harness::random_text());
    std::error_code ec;
    // create_directory reports false without an error when the name is taken.
    if (std::filesystem::create_directory(candidate, ec)) {
      bool registered = false;
      try {
        registered = register_live(this, candidate);
      } catch (...) {
        std::filesystem::remove_all(candidate, ec);
        throw;
      }
      if (!registered) {
        std::filesystem::remove_all(candidate, ec);
        // The case was abandoned after its deadline and its result dropped.
        harness::fail("no scratch directory for a case that has timed out");
      }
      path_ = std::move(candidate);
      return;
    }
    // Taken by a directory (no error) or by a file (file_exists): try another
    // name. Any other error will not go away with a new name.
    last_error = ec ? ec : std::make_error_code(std::errc::file_exists);
    if (ec && ec != std::errc::file_exists) break;
  }
  harness::fail("cannot create a scratch directory under " + temp->string() + ": " +
                last_error.message());
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  unregister_live(this);
}

}  // namespace qev::case_guards
