#include "selfcheck/harness/abandoned.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qev::harness {

namespace {

struct Cleanups {
  std::mutex mu;
  std::vector<AbandonedCleanup> list;
};

// Never destroyed: abandoned case threads may still register while the
// process exits.
Cleanups& cleanups() {
  static auto* instance = new Cleanups;
  return *instance;
}

}  // namespace

void add_abandoned_cleanup(AbandonedCleanup cleanup) {
  Cleanups& c = cleanups();
  std::lock_guard lock(c.mu);
  if (std::find(c.list.begin(), c.list.end(), cleanup) == c.list.end()) c.list.push_back(cleanup);
}

namespace detail {

void run_abandoned_cleanups(std::span<const CaseRunId> abandoned) noexcept {
  if (abandoned.empty()) return;
  std::vector<AbandonedCleanup> list;
  try {
    Cleanups& c = cleanups();
    std::lock_guard lock(c.mu);
    list = c.list;
  } catch (...) {
    return;  // out of memory: leave the leftovers rather than fail the run
  }
  for (AbandonedCleanup cleanup : list) cleanup(abandoned);
}

}  // namespace detail
}  // namespace qev::harness
