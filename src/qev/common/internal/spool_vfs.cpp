#include "qev/common/internal/spool_vfs.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/sqlite_layer.hpp"

namespace qev::common::spool {

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "qev-spool";

sqlite3_vfs g_vfs{};

// The VFS this one wraps; every method but xOpen goes straight to it
// (platform/sqlite_layer.hpp).
sqlite3_vfs* base(sqlite3_vfs* vfs) {
  return platform::sqlite_layer::wrapped(vfs);
}

// How this layer opened a file, noted in bytes it has SQLite allocate past
// the wrapped layer's file object (szOsFile is that object's size, rounded
// up, plus the note). SQLite gives every file of every connection an object
// of its own, so the note on a connection's log belongs to that connection
// and goes away with it. The wrapped layer's methods, which SQLite calls
// with the same object, only ever touch their own part of it.
//
// The note is read from whatever file SQLite names as the connection's
// journal, which outside WAL mode may be an in-memory journal that never
// passed through here, so the two log values are ones stray bytes are not
// likely to hold, and anything but kLogWithCreate reads as "sync".
enum class Opened : std::uint64_t {
  kOther = 0,
  kLogWithCreate = 0x716576'6c6f67'2b43ULL,
  kLogWithoutCreate = 0x716576'6c6f67'2d43ULL,
};

std::size_t note_offset(const sqlite3_vfs* real) {
  const auto size = static_cast<std::size_t>(real->szOsFile);
  return (size + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
         alignof(std::max_align_t);
}

void note(sqlite3_vfs* vfs, sqlite3_file* file, Opened how) {
  std::memcpy(reinterpret_cast<unsigned char*>(file) + note_offset(base(vfs)), &how, sizeof how);
}

Opened noted(sqlite3_vfs* vfs, const sqlite3_file* file) {
  Opened how = Opened::kOther;
  std::memcpy(&how, reinterpret_cast<const unsigned char*>(file) + note_offset(base(vfs)),
              sizeof how);
  return how;
}

// Why the entry at `name` (UTF-8) must not be opened as one of a store's
// files, as an SQLite failure code; SQLITE_OK for a regular file or nothing.
// Looked at without opening it and without following a link.
//
// SQLite opens its files without following a link at the last component, but
// when it cannot open one for writing it opens it again read-only, and a
// read-only open of a FIFO waits for a writer that never comes. So a FIFO
// whose mode refuses writing (as it does to anyone but root when it is
// read-only) would hang every operation on the store.
int refusal(const char* name) {
  const auto path = platform::path_from_utf8(name);
  if (!path) return SQLITE_OK;  // no Windows name; SQLite's own open decides
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(*path, ec);
  if (ec) return SQLITE_OK;  // cannot tell; SQLite's own open decides
  switch (status.type()) {
    case fs::file_type::not_found:
    case fs::file_type::regular:
      return SQLITE_OK;
    case fs::file_type::symlink:
      return SQLITE_CANTOPEN_SYMLINK;
    case fs::file_type::directory:
      return SQLITE_CANTOPEN_ISDIR;
    default:
      return SQLITE_CANTOPEN;
  }
}

// The database and, before any of it is used, its log and shared-memory
// index: SQLite opens the index itself, past this layer.
int refusal_of_store(const char* db_name) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (const int rc = refusal((std::string(db_name) + suffix).c_str()); rc != SQLITE_OK) {
      return rc;
    }
  }
  return SQLITE_OK;
}

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags) {
  sqlite3_vfs* real = base(vfs);
  // SQLite may hand over an object it used for an earlier file.
  note(vfs, file, Opened::kOther);
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
    if (const int rc = refusal_of_store(name); rc != SQLITE_OK) {
      file->pMethods = nullptr;  // nothing opened, nothing for SQLite to close
      return rc;
    }
  }
  constexpr int kExistingLog = SQLITE_OPEN_WAL | SQLITE_OPEN_CREATE;
  if (name != nullptr && (flags & kExistingLog) == kExistingLog) {
    int exists = 0;
    if (real->xAccess(real, name, SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK && exists != 0) {
      const int rc = real->xOpen(real, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags);
      if (rc == SQLITE_OK) {
        note(vfs, file, Opened::kLogWithoutCreate);
        return rc;
      }
      // Gone in the meantime (a peer's checkpoint on close deletes it):
      // create it as SQLite would have.
    }
  }
  const int rc = real->xOpen(real, name, file, flags, out_flags);
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) != 0) {
    note(vfs, file,
         (flags & SQLITE_OPEN_CREATE) != 0 ? Opened::kLogWithCreate : Opened::kLogWithoutCreate);
  }
  return rc;
}

bool register_vfs() {
  // The layer the store would be opened with without this one, so on Windows
  // a store path past MAX_PATH still opens.
  sqlite3_vfs* real = sqlite3_vfs_find(platform::sqlite_vfs_for_long_paths());
  if (real == nullptr) return false;
  platform::sqlite_layer::fill(g_vfs, real, kName,
                               static_cast<int>(note_offset(real) + sizeof(Opened)), 3);
  g_vfs.xOpen = &open_file;
  return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
}

}  // namespace

bool log_needs_directory_sync(sqlite3* db) {
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK) return true;
  if (vfs != &g_vfs) return false;
  // The log while the connection is in WAL mode, else the rollback journal.
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
      log == nullptr || log->pMethods == nullptr) {
    return true;
  }
  return noted(vfs, log) != Opened::kLogWithCreate;
}

const char* store_vfs() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] { registered = register_vfs(); });
  return registered ? kName : nullptr;
}

}  // namespace qev::common::spool
