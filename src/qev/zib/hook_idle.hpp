// The idle hook: when an agent goes idle, drop the more-done sentinel into
// its psyche companion's directory, which the live wrapper's echo-fire
// decision then judges by age.
//
// Throws: common::FatalError when the suite home cannot be determined or
// created (see zibery.hpp). Environment: ZIB_ECHO_COMMUNE and the suite
// home's variables, through the library's environment lock.
//
// Example:
//   // May leave H/zibery/bob-psyche/.more-done (see run_idle_hook()):
//   qev::zib::hook_idle::run_idle_hook("bob");
#pragma once

#include <string_view>

namespace qev::zib::hook_idle {

// Writes the zero-byte sentinel H/zibery/<A>-psyche/.more-done only when all
// of these hold, checked in this order, the first failing one ending the run
// without touching anything further:
//   1. ZIB_ECHO_COMMUNE is absent or empty (any other value, "0" included,
//      stops the hook before any file access);
//   2. the agent identifier passes id_validate (it becomes a path, so
//      anything that could name a path outside the zibery directory stops
//      the hook; the companion identifier is derived from it and needs no
//      check of its own);
//   3. H/zibery/<A>/info.json reads as UTF-8 and parses as an InfoJson;
//   4. its state is Live and its session_id is not empty;
//   5. H/zibery/<A>-psyche/ready exists (any kind of entry).
// An existing sentinel is truncated in place, never recreated, so it keeps
// its creation time and a repeated run does not make it younger. Every
// file-system failure ends the run silently; only the fatal failures of
// common::zibery::agent_dir (a home that cannot be created) escape.
void run_idle_hook(std::string_view agent_id);

}  // namespace qev::zib::hook_idle
