// The cleanups registered with add_abandoned_cleanup, as the runner calls them.
#pragma once

#include <span>

#include "selfcheck/harness/case.hpp"

namespace qev::harness::detail {

// Calls every registered cleanup with `abandoned`, in registration order.
// Does nothing for an empty list.
void run_abandoned_cleanups(std::span<const CaseRunId> abandoned) noexcept;

}  // namespace qev::harness::detail
