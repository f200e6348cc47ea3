// Test-only SQLite file layer, built into the fault-injection variant of the
// library alone (QEV_FAULT_INJECTION). In that variant it is the layer every
// store is opened with: sqlite_vfs_for_long_paths() names it, and it wraps the
// layer that function names in the plain build.
//
// Failing calls. Every open, read, write, sync, truncation, size query, lock,
// unlock, shared-memory map or lock and deletion it passes on first asks
// platform::fault_point(), so a plan armed with platform::fault::arm() counts
// SQLite's calls together with the platform layer's own, and a failed call
// answers SQLite with the code its own layer would give for that failure:
// SQLITE_FULL for a write or truncation that ran out of space, otherwise the
// matching SQLITE_IOERR_* (SQLITE_CANTOPEN for an open).
//
// Power cuts. While a directory is being recorded, the layer keeps, for each
// file SQLite opens in it or below it, the bytes a sync has made durable apart
// from the writes and truncations made since, and whether the file's name
// itself is durable; and, for each directory made below it since recording
// began (reported by the code under test with directory_created()), whether
// that directory's name is durable. On POSIX a name, a directory's as a
// file's, is durable once its parent directory has been synced after the
// entry was created: by SQLite (at the first sync of a log or journal it
// opened with the create flag) or by the code under test, which reports its
// own directory syncs with directory_synced(). A file survives a cut only
// when its name and the names of all the directories above it, up to the
// recorded one, are durable. Windows has no directory sync (NTFS journals its
// names), so there a name is durable at once.
//
// After every sync of a recorded file and every directory sync, the layer
// takes the images a power cut at that moment could leave: one with every
// unsynced change dropped, and, when some file's last unsynced change is a
// write of at least two sectors, one that also keeps that write's first half,
// cut at a 512-byte sector boundary (a torn write). Just before a recorded
// file's sync it takes the torn image again, when there is one: that is when
// a file holds the most unsynced writes. The shared-memory index is
// never part of an image: it does not survive a restart and SQLite rebuilds it
// from the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qev::platform::fault {

// The registered name of the layer; registered on the first call.
const char* sqlite_layer_name();

// What a power cut leaves of a recorded directory: each surviving file's name
// (relative to the directory, "/" between directories) and content.
struct PowerCutImage {
  struct File {
    std::string name;
    std::string content;
  };
  std::vector<File> files;
  bool torn = false;           // some file holds a torn prefix of its last write
  std::size_t sync_point = 0;  // 1-based count of sync points since recording began
};

// Starts recording the files SQLite opens directly in `dir`; nothing there may
// be open yet. Files found already in it count as durable. Recording one
// directory at a time, for the whole process.
void record_power_cuts(const std::filesystem::path& dir);

// The code under test synced `dir` (its list of names); a no-op for a
// directory outside the recorded one.
void directory_synced(const std::filesystem::path& dir);

// The code under test is about to create the directory `dir`; a no-op for a
// directory outside the recorded one, or when something is already there.
void directory_created(const std::filesystem::path& dir);

// Images taken since the last call, oldest first.
std::vector<PowerCutImage> take_power_cut_images();

// Stops recording and forgets everything recorded.
void stop_recording_power_cuts();

// The directory syncs SQLite's own layer made so far in this process, at the
// first sync of a log or journal it opened with the create flag. They happen
// inside that sync, out of the fault seam's sight, so they are counted here.
std::uint64_t sqlite_directory_syncs();

// While one lives, the layer answers SQLite's syncs without passing them on
// (fault decisions and power-cut recording still happen), for tests about
// what the library does rather than about the disk. Process-wide; nests.
class SkipRealSyncs {
 public:
  SkipRealSyncs();
  ~SkipRealSyncs();
  SkipRealSyncs(const SkipRealSyncs&) = delete;
  SkipRealSyncs& operator=(const SkipRealSyncs&) = delete;
};

// While one lives, files the layer opens offer SQLite no shared memory (their
// methods are of version 1), as on a file system that cannot map one: SQLite
// then cannot put a store in WAL mode. Process-wide; nests.
class WithoutSharedMemory {
 public:
  WithoutSharedMemory();
  ~WithoutSharedMemory();
  WithoutSharedMemory(const WithoutSharedMemory&) = delete;
  WithoutSharedMemory& operator=(const WithoutSharedMemory&) = delete;
};

// Writes `image` into `dir` (emptied first; the directories its names hold are
// made) so a store can be opened on it.
void materialize(const PowerCutImage& image, const std::filesystem::path& dir);

}  // namespace qev::platform::fault
