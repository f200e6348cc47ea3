// The one place where the platform layer's file-system calls can be made to
// fail on purpose, for tests of how the library copes with a full disk, an
// I/O error or a file made read-only underneath.
//
// Every file-system call that the platform layer makes on behalf of the
// library's operations asks fault_point() first, naming the kind of call and
// the path it works on; when the answer is an error, the call is not made
// and the function fails exactly as if the operating system had returned
// that error. The paths given:
//   open              the file opened or created (RegularFile, make_empty_file,
//                     the lock file of FileLock)
//   read, write,      the file the open handle was opened as
//   sync, truncate
//   rename            the destination, the name that changes meaning
//   remove            the entry removed
//   copy              the destination
//   create_directory  the directory created with its missing parents
//   lock              the lock file
//   open_directory    the directory opened to flush its entries (asked
//                     before the open; a Windows file system that refuses
//                     the open offers no flush, and nothing follows)
//   sync_directory    the directory whose entries are flushed, asked once
//                     it is open, so that a recorded flush is one made
//   shared_memory     a database whose shared-memory index SQLite maps or
//                     locks (asked only by the fault-injection build's SQLite
//                     layer, tests/support/fault/fault_vfs.hpp)
//
// Only a build made for fault injection (QEV_FAULT_INJECTION, see
// tests/support/fault/fault.hpp) can fail here; everywhere else fault_point() is an
// inline function that answers "no error", and the library carries no hook.
#pragma once

// The modules are compiled once for both the plain and the fault-injection
// library (QEV_MODULE_OBJECTS), so a module asking the seam would always get
// the plain answer and its faults could never be injected.
#ifdef QEV_MODULE_OBJECTS
#error "only the platform layer asks the fault seam"
#endif

#include <filesystem>
#include <system_error>

namespace qev::platform {

enum class FileCall : unsigned char {
  open,
  read,
  write,
  sync,
  rename,
  remove,
  copy,
  truncate,
  create_directory,
  lock,
  sync_directory,
  shared_memory,
  open_directory
};

#ifdef QEV_FAULT_INJECTION
// The error the call about to be made must fail with, or none.
std::error_code fault_point(FileCall call, const std::filesystem::path& path);

namespace fault {
// The name of the fault-injecting SQLite layer, which stores are opened
// with in this build (see sqlite_vfs_for_long_paths()).
const char* sqlite_layer_name();
}  // namespace fault
#else
inline std::error_code fault_point(FileCall, const std::filesystem::path&) {
  return {};
}
#endif

}  // namespace qev::platform
