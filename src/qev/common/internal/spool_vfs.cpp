#include "qev/common/internal/spool_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/file_error.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/regular_file.hpp"
#include "qev/platform/internal/sqlite_layer.hpp"

namespace qev::common::spool {

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "qev-spool";

sqlite3_vfs g_vfs{};

// The VFS this one wraps; every method but xOpen goes straight to it
// (platform/internal/sqlite_layer.hpp).
sqlite3_vfs* base(sqlite3_vfs* vfs) {
  return platform::sqlite_layer::wrapped(vfs);
}

// How this layer opened a file.
enum class Opened : unsigned char { kOther, kLogWithCreate, kLogWithoutCreate };

// A stretch of a log read at once, for a connection rebuilding its index.
struct ReadAhead {
  std::uint64_t window = 0;  // the recovery window it was read in
  sqlite3_int64 offset = 0;
  std::size_t size = 0;  // bytes of `bytes` that hold the log from `offset`
  std::size_t capacity = 0;
  // Left uninitialised: every byte used was read first.
  std::unique_ptr<unsigned char[]> bytes;
};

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
  // The name of the database the file belongs to, as SQLite keeps it for the
  // connection (one pointer per connection's database); null for other files.
  const char* database;
  ReadAhead* ahead;  // a log's, owned; freed when the file closes
};

// Every write that any store file of the process carried out, counted: the
// clock that last_write is read on.
std::atomic<std::uint64_t> g_writes{0};

// Why this thread's last open through this layer failed, when the layer
// knows better than the operating system's error number SQLite reads after
// it: SQLite tries a file it cannot create again read-only, and reports the
// second answer (the file does not exist) instead of the first (no room, no
// file handle left). Set by the open that failed, taken by the spool's error
// (take_open_failure), and cleared when a connection opens its database, so
// it never outlives the connection whose open it describes.
thread_local std::optional<OpenFailure> t_open_failure;

void note_open_failure(std::error_code cause, const char* name) {
  t_open_failure = OpenFailure{cause, name != nullptr ? std::string(name) : std::string()};
}

// Learns why SQLite could not create `name` (defined below).
void explain_failed_creation(const char* name);

StoreFile* as_store(sqlite3_file* file) {
  return reinterpret_cast<StoreFile*>(file);
}

// The first open of an idle store rebuilds the log's index by reading the
// log frame by frame, one system call per frame. It does so holding the
// index's write and recovery locks exclusively, and no connection, of this
// process or another, writes the log without the write lock, so while both
// are held the log cannot change: the reads can then be served from a few
// large ones. Which locks a thread holds for which database is tracked here
// from the calls that pass through this layer; any doubt (another
// database's lock on the same thread) counts as not held, and the log is
// read call by call as SQLite asks.
struct RecoveryLocks {
  const char* database = nullptr;
  bool write = false;
  bool recover = false;
  std::uint64_t window = 0;  // while both are held: this stretch's number
};
thread_local RecoveryLocks t_locks;
// Numbers every stretch in which a thread held both, process-wide, so a
// buffer read in one stretch is never taken for another's.
std::atomic<std::uint64_t> g_windows{0};

constexpr int kWriteLockSlot = 0;    // the index's writer lock
constexpr int kRecoverLockSlot = 2;  // held only while the index is rebuilt
constexpr std::size_t kReadAheadBytes = std::size_t{256} * 1024;

void note_lock(const char* database, int offset, int n, int flags) {
  if (t_locks.database != database) t_locks = RecoveryLocks{database, false, false, 0};
  const bool exclusive_taken =
      (flags & SQLITE_SHM_LOCK) != 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0;
  const bool released = (flags & SQLITE_SHM_UNLOCK) != 0;
  if (!exclusive_taken && !released) return;
  const bool was_held = t_locks.write && t_locks.recover;
  for (const auto& [slot, held] : {std::pair<int, bool*>{kWriteLockSlot, &t_locks.write},
                                   std::pair<int, bool*>{kRecoverLockSlot, &t_locks.recover}}) {
    if (offset <= slot && slot < offset + n) *held = exclusive_taken;
  }
  if (!was_held && t_locks.write && t_locks.recover) t_locks.window = ++g_windows;
}

// Forgets the locks noted for `database` when its file lets them all go at
// once (its index unmapped, the file closed) without one call per lock, so
// that a later connection, whose name may sit at the same address, starts
// with none.
void forget_locks(const char* database) {
  if (database != nullptr && t_locks.database == database) {
    t_locks = RecoveryLocks{};
  }
}

// Whether logs are read ahead at all: only on the SQLite release the library
// was built with, whose lock slots the rule above follows (set once, when the
// layer is registered; see sqlite_is_built_release()).
bool g_read_ahead = false;

bool log_unchangeable(const StoreFile* log) {
  return g_read_ahead && log->database != nullptr && log->how != Opened::kOther &&
         t_locks.database == log->database && t_locks.write && t_locks.recover;
}

// The file calls: all passed on, writes counted, a log's reads gathered
// while it cannot change.
struct StoreMethods : platform::sqlite_layer::PassThrough {
  static int close(sqlite3_file* f) {
    StoreFile* file = as_store(f);
    if (file->how == Opened::kOther) forget_locks(file->database);
    delete file->ahead;
    file->ahead = nullptr;
    return PassThrough::close(f);
  }
  static int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    StoreFile* file = as_store(f);
    if (!log_unchangeable(file) || n <= 0 || o < 0) return PassThrough::read(f, b, n, o);
    ReadAhead* ahead = file->ahead;
    const auto fits = [&] {
      return ahead != nullptr && ahead->window == t_locks.window && o >= ahead->offset &&
             o + n <= ahead->offset + static_cast<sqlite3_int64>(ahead->size);
    };
    if (!fits()) {
      sqlite3_int64 size = 0;
      if (PassThrough::file_size(f, &size) != SQLITE_OK || o + n > size) {
        return PassThrough::read(f, b, n, o);
      }
      const auto length = static_cast<std::size_t>(
          std::min<sqlite3_int64>(size - o, std::max<sqlite3_int64>(n, kReadAheadBytes)));
      // No exception may cross SQLite's C frames: without the memory, the
      // log is read as SQLite asks.
      if (ahead == nullptr) ahead = file->ahead = new (std::nothrow) ReadAhead;
      if (ahead == nullptr) return PassThrough::read(f, b, n, o);
      ahead->size = 0;
      if (ahead->capacity < length) {
        ahead->capacity = 0;
        ahead->bytes.reset(new (std::nothrow) unsigned char[length]);
        if (!ahead->bytes) return PassThrough::read(f, b, n, o);
        ahead->capacity = length;
      }
      const int rc = PassThrough::read(f, ahead->bytes.get(), static_cast<int>(length), o);
      if (rc != SQLITE_OK) return rc;
      ahead->window = t_locks.window;
      ahead->offset = o;
      ahead->size = length;
    }
    std::memcpy(b, ahead->bytes.get() + (o - ahead->offset), static_cast<std::size_t>(n));
    return SQLITE_OK;
  }
  static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    if (as_store(f)->ahead != nullptr) as_store(f)->ahead->size = 0;
    const int rc = PassThrough::write(f, b, n, o);
    if (rc == SQLITE_OK) as_store(f)->last_write = ++g_writes;
    return rc;
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (as_store(f)->ahead != nullptr) as_store(f)->ahead->size = 0;
    return PassThrough::truncate(f, size);
  }
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    const int rc = PassThrough::shm_map(f, region, size, extend, out);
    // SQLite opens the index itself, creating it when it is missing, and
    // answers a failure as any failed open.
    if ((rc & 0xff) == SQLITE_CANTOPEN && as_store(f)->database != nullptr) {
      t_open_failure.reset();
      explain_failed_creation((std::string(as_store(f)->database) + "-shm").c_str());
    }
    return rc;
  }
  static int shm_unmap(sqlite3_file* f, int delete_flag) {
    forget_locks(as_store(f)->database);
    return PassThrough::shm_unmap(f, delete_flag);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    const int rc = PassThrough::shm_lock(f, offset, n, flags);
    if (rc == SQLITE_OK) note_lock(as_store(f)->database, offset, n, flags);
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
// Looked at without opening it and without following a link. A refusal is
// noted (note_open_failure) with its reason.
//
// SQLite opens its files without following a link at the last component, but
// when it cannot open one for writing it opens it again read-only, and a
// read-only open of a FIFO waits for a writer that never comes. So a FIFO
// whose mode refuses writing (as it does to anyone but root when it is
// read-only) would hang every operation on the store; SQLite opens a
// leftover journal read-only in any case, to see whether it holds anything.
// `absent`, when given, is set when nothing is there.
//
// The platform layer answers (platform::entry_kind): on Windows, where
// SQLite's layer ignores the no-follow flag and MinGW's standard library
// cannot tell a link from its target, a reparse point of any kind (a
// symbolic link, a junction) is a link here.
int refusal(const char* name, bool* absent = nullptr) {
  const auto path = platform::path_from_utf8(name);
  if (!path) return SQLITE_OK;  // no Windows name; SQLite's own open decides
  const auto kind = platform::entry_kind(*path);
  if (!kind) return SQLITE_OK;  // cannot tell; SQLite's own open decides
  switch (*kind) {
    case platform::EntryKind::absent:
      if (absent != nullptr) *absent = true;
      return SQLITE_OK;
    case platform::EntryKind::regular:
      return SQLITE_OK;
    case platform::EntryKind::link:
      note_open_failure(std::make_error_code(std::errc::too_many_symbolic_link_levels), name);
      return SQLITE_CANTOPEN_SYMLINK;
    case platform::EntryKind::directory:
      note_open_failure(std::make_error_code(std::errc::is_a_directory), name);
      return SQLITE_CANTOPEN_ISDIR;
    case platform::EntryKind::other:
      break;
  }
  note_open_failure(platform::make_error_code(platform::FileErrc::not_regular_file), name);
  return SQLITE_CANTOPEN;
}

// The names beside the database that SQLite opens: the log and, before
// any of it is used, the shared-memory index (which SQLite opens itself,
// past this layer) and the rollback journal, which SQLite looks for before
// its first read of any store, WAL or not, and creates and deletes when it
// makes a new one.
constexpr std::array<const char*, 3> kBesideDatabase = {"-wal", "-shm", "-journal"};

// The database and the names beside it. `db_absent` is set when there is no
// database yet.
int refusal_of_store(const char* db_name, bool& db_absent) {
  db_absent = false;
  if (const int rc = refusal(db_name, &db_absent); rc != SQLITE_OK) return rc;
  for (const char* suffix : kBesideDatabase) {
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
// at the same moment is as good, and one opening it while it is being
// created gets it for writing (RegularFile::create_new shares every access),
// so no peer's SQLite falls back to a read-only connection. The name's
// durability is the log's business, as for a database SQLite creates (see
// spool_vfs.hpp). A failure is noted with the system's reason.
int create_private_database(const char* db_name) {
  const auto path = platform::path_from_utf8(db_name);
  if (!path) return SQLITE_OK;  // no Windows name; SQLite's own open decides
  auto created = platform::RegularFile::create_new(*path);
  if (!created) {
    if (created.error() == std::errc::file_exists) return SQLITE_OK;
    note_open_failure(created.error(), db_name);
    return SQLITE_CANTOPEN;
  }
  if (auto closed = created->close(); !closed) {
    note_open_failure(closed.error(), db_name);
    return SQLITE_CANTOPEN;
  }
  return SQLITE_OK;
}

// After SQLite could not open `name`, which it was to create, and nothing is
// there: creates it the way SQLite would have, to learn the system's reason,
// which SQLite's second, read-only try hides. Noted when the creation fails
// too; a file it does make is left, empty, as SQLite would have made it (a
// peer may open it at once, so it is never removed again).
void explain_failed_creation(const char* name) {
  const auto path = platform::path_from_utf8(name);
  if (!path) return;
  bool absent = false;
  if (refusal(name, &absent) != SQLITE_OK || !absent) return;
  auto created = platform::RegularFile::create_new(*path);
  if (!created) {
    if (created.error() != std::errc::file_exists) note_open_failure(created.error(), name);
    return;
  }
  (void)created->close();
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
  // Any other file SQLite opens by name (a leftover journal, or a
  // super-journal whose name a leftover journal holds) is looked at too.
  constexpr int kNamedBeside = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL;
  if (name != nullptr && (flags & kNamedBeside) != 0) {
    if (const int rc = refusal(name); rc != SQLITE_OK) return rc;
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
  if ((rc & 0xff) == SQLITE_CANTOPEN && name != nullptr) {
    t_open_failure.reset();
    if ((flags & SQLITE_OPEN_CREATE) != 0) explain_failed_creation(name);
    if (!t_open_failure) {
      note_open_failure(platform::from_system_error_number(real->xGetLastError(real, 0, nullptr)),
                        name);
    }
  }
  if ((flags & SQLITE_OPEN_WAL) != 0) {
    how = (flags & SQLITE_OPEN_CREATE) != 0 ? Opened::kLogWithCreate : Opened::kLogWithoutCreate;
  }
  return rc;
}

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags) {
  // A connection's first open: what an earlier one noted is not its own.
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) t_open_failure.reset();
  StoreFile* f = platform::sqlite_layer::start_open<StoreFile>(file);
  if (name != nullptr && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0) {
    f->database = sqlite3_filename_database(name);
  }
  const int rc = open_real(base(vfs), name, f->head.real, flags, out_flags, f->how);
  return platform::sqlite_layer::finish_open<StoreMethods>(file, rc);
}

// SQLite resolves the database's name before it opens it, and refuses a link
// found there itself (the no-follow flag); the link is noted like this
// layer's refusals.
int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* real = base(vfs);
  const int rc = real->xFullPathname(real, name, size, out);
  if (rc == SQLITE_OK_SYMLINK) {
    note_open_failure(std::make_error_code(std::errc::too_many_symbolic_link_levels), name);
  }
  return rc;
}

bool register_vfs() {
  // The layer the store would be opened with without this one, so on Windows
  // a store path past MAX_PATH still opens.
  sqlite3_vfs* real = sqlite3_vfs_find(platform::sqlite_vfs_for_long_paths());
  if (real == nullptr) return false;
  platform::sqlite_layer::fill(g_vfs, real, kName,
                               platform::sqlite_layer::file_object_size<StoreFile>(real), 3);
  g_vfs.xOpen = &open_file;
  g_vfs.xFullPathname = &full_pathname;
  g_read_ahead = sqlite_is_built_release();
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

std::optional<OpenFailure> take_open_failure() {
  return std::exchange(t_open_failure, std::nullopt);
}

bool sqlite_is_built_release() {
  static const bool same = std::strcmp(sqlite3_sourceid(), SQLITE_SOURCE_ID) == 0;
  return same;
}

bool log_read_ahead_on() {
  return store_vfs() != nullptr && g_read_ahead;
}

const char* store_vfs() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] { registered = register_vfs(); });
  return registered ? kName : nullptr;
}

}  // namespace qev::common::spool
