#include "qev/common/internal/spool_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/regular_file.hpp"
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
  sqlite3_file base;  // pMethods: one of g_methods
  sqlite3_file* real;
  Opened how;
  // The moment (see g_writes) of the last write the wrapped layer carried
  // out; 0 for none. One that failed is not counted: a frame it tore does
  // not check out, so it can never count as committed.
  std::uint64_t last_write;
};

// Every write that any store file of the process carried out, counted: the
// clock that last_write is read on.
std::atomic<std::uint64_t> g_writes{0};

constexpr std::size_t kRealOffset = platform::sqlite_layer::offset_after(sizeof(StoreFile));

StoreFile* as_store(sqlite3_file* file) {
  return reinterpret_cast<StoreFile*>(file);
}
sqlite3_file* real(sqlite3_file* file) {
  return as_store(file)->real;
}

int x_close(sqlite3_file* f) {
  return real(f)->pMethods->xClose(real(f));
}
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return real(f)->pMethods->xRead(real(f), b, n, o);
}
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  const int rc = real(f)->pMethods->xWrite(real(f), b, n, o);
  if (rc == SQLITE_OK) as_store(f)->last_write = ++g_writes;
  return rc;
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int x_lock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xLock(real(f), level);
}
int x_unlock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xUnlock(real(f), level);
}
int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int x_sector_size(sqlite3_file* f) {
  return real(f)->pMethods->xSectorSize(real(f));
}
int x_device_characteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
  real(f)->pMethods->xShmBarrier(real(f));
}
int x_shm_unmap(sqlite3_file* f, int delete_flag) {
  return real(f)->pMethods->xShmUnmap(real(f), delete_flag);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), offset, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

// The methods, one table per version (1 to 3): a file gets the version of the
// wrapped layer's methods for it, and version 1 when they offer no shared
// memory, so SQLite sees exactly what the wrapped layer can do (WAL mode
// needs the shared-memory methods, and it asks for them by the version).
constexpr sqlite3_io_methods methods_of_version(int version) {
  return sqlite3_io_methods{version,
                            &x_close,
                            &x_read,
                            &x_write,
                            &x_truncate,
                            &x_sync,
                            &x_file_size,
                            &x_lock,
                            &x_unlock,
                            &x_check_reserved_lock,
                            &x_file_control,
                            &x_sector_size,
                            &x_device_characteristics,
                            version >= 2 ? &x_shm_map : nullptr,
                            version >= 2 ? &x_shm_lock : nullptr,
                            version >= 2 ? &x_shm_barrier : nullptr,
                            version >= 2 ? &x_shm_unmap : nullptr,
                            version >= 3 ? &x_fetch : nullptr,
                            version >= 3 ? &x_unfetch : nullptr};
}

const sqlite3_io_methods g_methods[3] = {methods_of_version(1), methods_of_version(2),
                                         methods_of_version(3)};

const sqlite3_io_methods* methods_for(const sqlite3_io_methods* r) {
  int version = std::clamp(r->iVersion, 1, 3);
  if (version >= 2 && r->xShmMap == nullptr) version = 1;
  if (version >= 3 && (r->xFetch == nullptr || r->xUnfetch == nullptr)) version = 2;
  return &g_methods[version - 1];
}

bool is_ours(const sqlite3_io_methods* methods) {
  return methods == &g_methods[0] || methods == &g_methods[1] || methods == &g_methods[2];
}

// The connection's file that `op` points to (the database or its log or
// journal), when it is open and was opened through this layer.
StoreFile* connection_file(sqlite3* db, int op) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", op, &file) != SQLITE_OK || file == nullptr ||
      !is_ours(file->pMethods)) {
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
// `absent`, when given, is set when nothing is there.
int refusal(const char* name, bool* absent = nullptr) {
  const auto path = platform::path_from_utf8(name);
  if (!path) return SQLITE_OK;  // no Windows name; SQLite's own open decides
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(*path, ec);
  if (status.type() == fs::file_type::not_found) {
    if (absent != nullptr) *absent = true;
    return SQLITE_OK;
  }
  if (ec) return SQLITE_OK;  // cannot tell; SQLite's own open decides
  switch (status.type()) {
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
// index: SQLite opens the index itself, past this layer. `db_absent` is set
// when there is no database yet.
int refusal_of_store(const char* db_name, bool& db_absent) {
  db_absent = false;
  if (const int rc = refusal(db_name, &db_absent); rc != SQLITE_OK) return rc;
  for (const char* suffix : {"-wal", "-shm"}) {
    if (const int rc = refusal((std::string(db_name) + suffix).c_str()); rc != SQLITE_OK) {
      return rc;
    }
  }
  return SQLITE_OK;
}

// Creates the database `db_name` as an empty file private to its owner
// (platform/internal/private_modes.hpp), which SQLite then opens as a new,
// empty store. SQLite would create it readable by everyone, and it gives the
// log and the shared-memory index the database's mode, so this one file
// decides who can read the store's messages. Another process creating it
// at the same moment is as good. The name's durability is the log's
// business, as for a database SQLite creates (see spool_vfs.hpp).
int create_private_database(const char* db_name) {
  const auto path = platform::path_from_utf8(db_name);
  if (!path) return SQLITE_OK;  // no Windows name; SQLite's own open decides
  auto created = platform::RegularFile::create_new(*path);
  if (!created) return created.error() == std::errc::file_exists ? SQLITE_OK : SQLITE_CANTOPEN;
  return created->close() ? SQLITE_OK : SQLITE_CANTOPEN;
}

// Opens through the wrapped layer. A store whose files are not regular is
// refused, and an existing log is opened without the create flag.
int open_real(sqlite3_vfs* real, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags, Opened& how) {
  how = Opened::kOther;
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
    bool db_absent = false;
    if (const int rc = refusal_of_store(name, db_absent); rc != SQLITE_OK) return rc;
    if (db_absent && (flags & SQLITE_OPEN_CREATE) != 0) {
      if (const int rc = create_private_database(name); rc != SQLITE_OK) return rc;
    }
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
  // SQLite may hand over an object it used for an earlier file.
  auto* f = new (file) StoreFile{};
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kRealOffset);
  f->real->pMethods = nullptr;
  const int rc = open_real(base(vfs), name, f->real, flags, out_flags, f->how);
  if (rc != SQLITE_OK || f->real->pMethods == nullptr) {
    // The wrapped layer's object needs no closing when its pMethods is null.
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  file->pMethods = methods_for(f->real->pMethods);
  return SQLITE_OK;
}

bool register_vfs() {
  // The layer the store would be opened with without this one, so on Windows
  // a store path past MAX_PATH still opens.
  sqlite3_vfs* real = sqlite3_vfs_find(platform::sqlite_vfs_for_long_paths());
  if (real == nullptr) return false;
  platform::sqlite_layer::fill(g_vfs, real, kName, static_cast<int>(kRealOffset) + real->szOsFile,
                               3);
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
