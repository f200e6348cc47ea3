// The permissions everything the library creates gets on POSIX: the owner
// alone may read and write (and enter a directory). Queued messages, the
// hand-over state and agent logs are a user's private data, and a home or
// temporary folder that other accounts can reach must not expose them.
//
// The modes are given to the call that creates the entry, never applied
// later (no window where the entry is wider) and never by changing the
// process's umask (which would race every other thread that creates
// files). The umask can only take bits away, so a created entry is never
// wider than these. Entries that already exist keep the modes they have.
// Windows has no modes: a new file or directory inherits the access control
// list of its parent (under LOCALAPPDATA, its owner's alone).
#pragma once

namespace qev::platform {

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirectoryMode = 0700;

}  // namespace qev::platform
