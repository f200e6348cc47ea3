// The one process-wide lock of the environment, for the platform layer alone.
//
// Everything that reads the environment shares it: get_env and has_env, and
// the library calls that read it behind our back (the temporary-directory
// lookup reads TMPDIR, the local-time conversion TZ). Everything that writes
// the environment, or state derived from it (the C library's time-zone
// globals), holds it exclusively.
#pragma once

#include <shared_mutex>

namespace qev::platform::detail {

// Never destroyed: cases may still touch the environment from detached
// threads while the process exits.
std::shared_mutex& env_mutex();

}  // namespace qev::platform::detail
