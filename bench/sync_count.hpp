// Counting the syncs SQLite asks for, and the disk's sync floor, so that the
// benchmark's figures can be read apart from the state of the disk.
#pragma once

#include <cstdint>
#include <filesystem>

namespace bench {

// Makes a counting layer the default SQLite file layer: it wraps the one that
// was the default and counts every file sync passed through it (the
// directory syncs SQLite makes inside some of them included, as part of
// those). Must run before the first store is opened, since the spool's own
// layer wraps whichever layer is the default then. Throws when SQLite refuses.
void count_sqlite_syncs();

// The syncs counted so far, by every thread.
std::uint64_t sqlite_syncs();

// The median time, in milliseconds, of `rounds` rounds of writing 4 KiB at
// the start of a file in `dir` and syncing it: the least a durable commit can
// cost on that file system at the moment.
double sync_floor_ms(const std::filesystem::path& dir, int rounds);

}  // namespace bench
