#include "common/spool_vfs.hpp"

#include <sqlite3.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/path.hpp"

namespace common::spool {

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "qev-spool";

sqlite3_vfs g_vfs{};

thread_local bool t_log_without_create = false;

// The VFS this one wraps; every method but xOpen goes straight to it, with
// its own object, since some of them read their VFS's private data.
sqlite3_vfs* base(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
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
  std::error_code ec;
  fs::file_status status;
  try {
    status = fs::symlink_status(platform::path_from_utf8(name), ec);
  } catch (const std::exception&) {
    return SQLITE_OK;  // no exception may cross SQLite; its own open decides
  }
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
        t_log_without_create = true;
        return rc;
      }
      // Gone in the meantime (a peer's checkpoint on close deletes it):
      // create it as SQLite would have.
    }
  }
  return real->xOpen(real, name, file, flags, out_flags);
}

int delete_file(sqlite3_vfs* v, const char* name, int sync_dir) {
  return base(v)->xDelete(base(v), name, sync_dir);
}
int access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return base(v)->xAccess(base(v), name, flags, out);
}
int full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return base(v)->xFullPathname(base(v), name, n, out);
}
void* dl_open(sqlite3_vfs* v, const char* name) {
  return base(v)->xDlOpen(base(v), name);
}
void dl_error(sqlite3_vfs* v, int n, char* out) {
  base(v)->xDlError(base(v), n, out);
}
void (*dl_sym(sqlite3_vfs* v, void* lib, const char* symbol))(void) {
  return base(v)->xDlSym(base(v), lib, symbol);
}
void dl_close(sqlite3_vfs* v, void* lib) {
  base(v)->xDlClose(base(v), lib);
}
int randomness(sqlite3_vfs* v, int n, char* out) {
  return base(v)->xRandomness(base(v), n, out);
}
int sleep_for(sqlite3_vfs* v, int us) {
  return base(v)->xSleep(base(v), us);
}
int current_time(sqlite3_vfs* v, double* out) {
  return base(v)->xCurrentTime(base(v), out);
}
int last_error(sqlite3_vfs* v, int n, char* out) {
  return base(v)->xGetLastError(base(v), n, out);
}
int current_time_int64(sqlite3_vfs* v, sqlite3_int64* out) {
  return base(v)->xCurrentTimeInt64(base(v), out);
}
int set_system_call(sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
  return base(v)->xSetSystemCall(base(v), name, call);
}
sqlite3_syscall_ptr get_system_call(sqlite3_vfs* v, const char* name) {
  return base(v)->xGetSystemCall(base(v), name);
}
const char* next_system_call(sqlite3_vfs* v, const char* name) {
  return base(v)->xNextSystemCall(base(v), name);
}

bool register_vfs() {
  // The layer the store would be opened with without this one, so on Windows
  // a store path past MAX_PATH still opens.
  sqlite3_vfs* real = sqlite3_vfs_find(platform::sqlite_vfs_for_long_paths());
  if (real == nullptr) return false;
  g_vfs.iVersion = real->iVersion < 3 ? real->iVersion : 3;
  g_vfs.szOsFile = real->szOsFile;
  g_vfs.mxPathname = real->mxPathname;
  g_vfs.zName = kName;
  g_vfs.pAppData = real;
  g_vfs.xOpen = &open_file;
  g_vfs.xDelete = &delete_file;
  g_vfs.xAccess = &access;
  g_vfs.xFullPathname = &full_pathname;
  g_vfs.xDlOpen = real->xDlOpen ? &dl_open : nullptr;
  g_vfs.xDlError = real->xDlError ? &dl_error : nullptr;
  g_vfs.xDlSym = real->xDlSym ? &dl_sym : nullptr;
  g_vfs.xDlClose = real->xDlClose ? &dl_close : nullptr;
  g_vfs.xRandomness = &randomness;
  g_vfs.xSleep = &sleep_for;
  g_vfs.xCurrentTime = &current_time;
  g_vfs.xGetLastError = real->xGetLastError ? &last_error : nullptr;
  if (g_vfs.iVersion >= 2) {
    g_vfs.xCurrentTimeInt64 = real->xCurrentTimeInt64 ? &current_time_int64 : nullptr;
  }
  if (g_vfs.iVersion >= 3) {
    g_vfs.xSetSystemCall = real->xSetSystemCall ? &set_system_call : nullptr;
    g_vfs.xGetSystemCall = real->xGetSystemCall ? &get_system_call : nullptr;
    g_vfs.xNextSystemCall = real->xNextSystemCall ? &next_system_call : nullptr;
  }
  return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
}

}  // namespace

bool log_opened_without_create() {
  return t_log_without_create;
}
void forget_log_open() {
  t_log_without_create = false;
}

const char* store_vfs() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] { registered = register_vfs(); });
  return registered ? kName : nullptr;
}

}  // namespace common::spool
