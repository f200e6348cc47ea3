#include "qev/common/internal/spool_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// How this layer opened a file.
enum class Opened : unsigned char { kOther, kLogWithCreate, kLogWithoutCreate };

// The file object SQLite allocates for this layer: this part first, then the
// wrapped layer's own object, which every method is handed on to. SQLite gives
// every file of every connection an object of its own, so what is noted here
// belongs to one connection's file and goes away with it.
struct StoreFile {
  platform::sqlite_layer::LayerFile head;
  Opened how;
  // The moment (see g_writes) of the last write the wrapped layer carried
  // out; 0 for none. One that failed is not counted: a frame it tore does
  // not check out, so it can never count as committed.
  std::uint64_t last_write;
};

// Every write that any store file of the process carried out, counted: the
// clock that last_write is read on.
std::atomic<std::uint64_t> g_writes{0};

StoreFile* as_store(sqlite3_file* file) {
  return reinterpret_cast<StoreFile*>(file);
}

// The file calls: all passed on, writes counted.
struct StoreMethods : platform::sqlite_layer::PassThrough {
  static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    const int rc = PassThrough::write(f, b, n, o);
    if (rc == SQLITE_OK) as_store(f)->last_write = ++g_writes;
    return rc;
  }
};
using StoreTables = platform::sqlite_layer::FileMethods<StoreMethods>;

// The connection's file that `op` points to (the database or its log or
// journal), when it is open and was opened through this layer.
StoreFile* connection_file(sqlite3* db, int op) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", op, &file) != SQLITE_OK || file == nullptr ||
      !StoreTables::owns(file->pMethods)) {
    return nullptr;
  }
  return as_store(file);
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

// Opens through the wrapped layer. A store whose files are not regular is
// refused, and an existing log is opened without the create flag.
int open_real(sqlite3_vfs* real, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags, Opened& how) {
  how = Opened::kOther;
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
    if (const int rc = refusal_of_store(name); rc != SQLITE_OK) return rc;
  }
  constexpr int kExistingLog = SQLITE_OPEN_WAL | SQLITE_OPEN_CREATE;
  if (name != nullptr && (flags & kExistingLog) == kExistingLog) {
    int exists = 0;
    if (real->xAccess(real, name, SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK && exists != 0) {
      const int rc = real->xOpen(real, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags);
      if (rc == SQLITE_OK) {
        how = Opened::kLogWithoutCreate;
        return rc;
      }
      // Gone in the meantime (a peer's checkpoint on close deletes it):
      // create it as SQLite would have.
    }
  }
  const int rc = real->xOpen(real, name, file, flags, out_flags);
  if ((flags & SQLITE_OPEN_WAL) != 0) {
    how = (flags & SQLITE_OPEN_CREATE) != 0 ? Opened::kLogWithCreate : Opened::kLogWithoutCreate;
  }
  return rc;
}

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags) {
  StoreFile* f = platform::sqlite_layer::start_open<StoreFile>(file);
  const int rc = open_real(base(vfs), name, f->head.real, flags, out_flags, f->how);
  return platform::sqlite_layer::finish_open<StoreMethods>(file, rc);
}

bool register_vfs() {
  // The layer the store would be opened with without this one, so on Windows
  // a store path past MAX_PATH still opens.
  sqlite3_vfs* real = sqlite3_vfs_find(platform::sqlite_vfs_for_long_paths());
  if (real == nullptr) return false;
  platform::sqlite_layer::fill(g_vfs, real, kName,
                               platform::sqlite_layer::file_object_size<StoreFile>(real), 3);
  g_vfs.xOpen = &open_file;
  return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
}

}  // namespace

bool log_needs_directory_sync(sqlite3* db) {
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK) return true;
  if (vfs != &g_vfs) return false;
  // The log while the connection is in WAL mode, else the rollback journal
  // (which may be an in-memory one that never passed through here).
  const StoreFile* log = connection_file(db, SQLITE_FCNTL_JOURNAL_POINTER);
  return log == nullptr || log->how != Opened::kLogWithCreate;
}

std::uint64_t write_clock() {
  return g_writes.load();
}

bool wrote_since(sqlite3* db, std::uint64_t moment) {
  for (const int op : {SQLITE_FCNTL_FILE_POINTER, SQLITE_FCNTL_JOURNAL_POINTER}) {
    if (const StoreFile* file = connection_file(db, op);
        file != nullptr && file->last_write > moment)
      return true;
  }
  return false;
}

const char* store_vfs() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] { registered = register_vfs(); });
  return registered ? kName : nullptr;
}

}  // namespace qev::common::spool
