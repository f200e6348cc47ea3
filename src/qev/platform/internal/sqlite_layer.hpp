// What the SQLite file layers of this code base share (the spool's own, the
// fault-injection layer of the tests and the benchmarks' sync counter). Each
// wraps another layer and changes only how files are opened and what a few
// file calls do; every other method passes straight to the wrapped layer,
// with the wrapped layer's own object, since some of them read their layer's
// private data. The pass-throughs are written once here: a layer states only
// what it changes, as a wrapper that forwards every call lets an override
// name just the calls it needs. Header-only: included by code that links
// SQLite.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <new>

namespace qev::platform::sqlite_layer {

// The layer `vfs` wraps, kept in its pAppData.
inline sqlite3_vfs* wrapped(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// Where, in a file object SQLite allocates for a layer, the next part may
// begin after a part of `size` bytes: the size rounded up to the strictest
// alignment, so whatever is placed there (the wrapped layer's object, a
// layer's own note) is aligned as its type needs.
constexpr std::size_t offset_after(std::size_t size) {
  constexpr std::size_t align = alignof(std::max_align_t);
  return (size + align - 1) / align * align;
}

namespace detail {

inline int pass_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
  return wrapped(v)->xDelete(wrapped(v), name, sync_dir);
}
inline int pass_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return wrapped(v)->xAccess(wrapped(v), name, flags, out);
}
inline int pass_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return wrapped(v)->xFullPathname(wrapped(v), name, n, out);
}
inline void* pass_dl_open(sqlite3_vfs* v, const char* name) {
  return wrapped(v)->xDlOpen(wrapped(v), name);
}
inline void pass_dl_error(sqlite3_vfs* v, int n, char* out) {
  wrapped(v)->xDlError(wrapped(v), n, out);
}
inline void (*pass_dl_sym(sqlite3_vfs* v, void* lib, const char* symbol))(void) {
  return wrapped(v)->xDlSym(wrapped(v), lib, symbol);
}
inline void pass_dl_close(sqlite3_vfs* v, void* lib) {
  wrapped(v)->xDlClose(wrapped(v), lib);
}
inline int pass_randomness(sqlite3_vfs* v, int n, char* out) {
  return wrapped(v)->xRandomness(wrapped(v), n, out);
}
inline int pass_sleep(sqlite3_vfs* v, int us) {
  return wrapped(v)->xSleep(wrapped(v), us);
}
inline int pass_current_time(sqlite3_vfs* v, double* out) {
  return wrapped(v)->xCurrentTime(wrapped(v), out);
}
inline int pass_last_error(sqlite3_vfs* v, int n, char* out) {
  return wrapped(v)->xGetLastError(wrapped(v), n, out);
}
inline int pass_current_time_int64(sqlite3_vfs* v, sqlite3_int64* out) {
  return wrapped(v)->xCurrentTimeInt64(wrapped(v), out);
}
inline int pass_set_system_call(sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
  return wrapped(v)->xSetSystemCall(wrapped(v), name, call);
}
inline sqlite3_syscall_ptr pass_get_system_call(sqlite3_vfs* v, const char* name) {
  return wrapped(v)->xGetSystemCall(wrapped(v), name);
}
inline const char* pass_next_system_call(sqlite3_vfs* v, const char* name) {
  return wrapped(v)->xNextSystemCall(wrapped(v), name);
}

}  // namespace detail

// The head of every file object a layer hands to SQLite: SQLite's part, whose
// pMethods is one of the layer's tables (FileMethods), then the wrapped
// layer's object, which the pass-throughs hand every call on to. A layer's
// own file type begins with this head and may note more after it.
struct LayerFile {
  sqlite3_file base;
  sqlite3_file* real;
};

inline sqlite3_file* real_file(sqlite3_file* file) {
  return reinterpret_cast<LayerFile*>(file)->real;
}

// The size SQLite must allocate for a file object of a layer whose own part
// is `File` over `real`: that part, then the wrapped layer's object.
template <class File>
int file_object_size(const sqlite3_vfs* real) {
  return static_cast<int>(offset_after(sizeof(File))) + real->szOsFile;
}

// Begins opening a file of a layer whose own part is `File` (a standard
// layout type beginning with a LayerFile named `head`) in the object SQLite
// gave: makes a fresh `File` there (SQLite may hand over an object it used
// for an earlier file) and points it at the room for the wrapped layer's
// object, not open yet. After the wrapped layer's xOpen, finish_open.
template <class File>
File* start_open(sqlite3_file* file) {
  auto* f = new (file) File{};
  f->head.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) +
                                                 offset_after(sizeof(File)));
  f->head.real->pMethods = nullptr;
  return f;
}

// Every file method, handed on to the wrapped layer's object. A layer's
// methods derive from this and declare, as static functions of the same
// names, only the calls they change; FileMethods takes the rest from here.
struct PassThrough {
  static int close(sqlite3_file* f) { return real_file(f)->pMethods->xClose(real_file(f)); }
  static int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return real_file(f)->pMethods->xRead(real_file(f), b, n, o);
  }
  static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return real_file(f)->pMethods->xWrite(real_file(f), b, n, o);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    return real_file(f)->pMethods->xTruncate(real_file(f), size);
  }
  static int sync(sqlite3_file* f, int flags) {
    return real_file(f)->pMethods->xSync(real_file(f), flags);
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_file(f)->pMethods->xFileSize(real_file(f), size);
  }
  static int lock(sqlite3_file* f, int level) {
    return real_file(f)->pMethods->xLock(real_file(f), level);
  }
  static int unlock(sqlite3_file* f, int level) {
    return real_file(f)->pMethods->xUnlock(real_file(f), level);
  }
  static int check_reserved_lock(sqlite3_file* f, int* out) {
    return real_file(f)->pMethods->xCheckReservedLock(real_file(f), out);
  }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    return real_file(f)->pMethods->xFileControl(real_file(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) {
    return real_file(f)->pMethods->xSectorSize(real_file(f));
  }
  static int device_characteristics(sqlite3_file* f) {
    return real_file(f)->pMethods->xDeviceCharacteristics(real_file(f));
  }
  static int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real_file(f)->pMethods->xShmMap(real_file(f), page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_file(f)->pMethods->xShmLock(real_file(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real_file(f)->pMethods->xShmBarrier(real_file(f)); }
  static int shm_unmap(sqlite3_file* f, int delete_flag) {
    return real_file(f)->pMethods->xShmUnmap(real_file(f), delete_flag);
  }
  static int fetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
    return real_file(f)->pMethods->xFetch(real_file(f), offset, n, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return real_file(f)->pMethods->xUnfetch(real_file(f), offset, page);
  }
};

// The method tables of a layer whose file calls are `Methods` (a PassThrough
// with some calls changed), one per version (1 to 3). A file gets the table
// of the version its wrapped object offers, so SQLite sees exactly what the
// wrapped layer can do: version 1 when it offers no shared memory (which WAL
// mode needs, and asks for by the version), 2 when it offers no memory
// mapping.
template <class Methods>
struct FileMethods {
  static constexpr sqlite3_io_methods of_version(int version) {
    return sqlite3_io_methods{version,
                              &Methods::close,
                              &Methods::read,
                              &Methods::write,
                              &Methods::truncate,
                              &Methods::sync,
                              &Methods::file_size,
                              &Methods::lock,
                              &Methods::unlock,
                              &Methods::check_reserved_lock,
                              &Methods::file_control,
                              &Methods::sector_size,
                              &Methods::device_characteristics,
                              version >= 2 ? &Methods::shm_map : nullptr,
                              version >= 2 ? &Methods::shm_lock : nullptr,
                              version >= 2 ? &Methods::shm_barrier : nullptr,
                              version >= 2 ? &Methods::shm_unmap : nullptr,
                              version >= 3 ? &Methods::fetch : nullptr,
                              version >= 3 ? &Methods::unfetch : nullptr};
  }

  static constexpr sqlite3_io_methods tables[3] = {of_version(1), of_version(2), of_version(3)};

  // The table for a file whose wrapped object's methods are `real`, at most
  // of `max_version` (1 hides the shared memory, for a layer that offers
  // none).
  static const sqlite3_io_methods* for_file(const sqlite3_io_methods* real, int max_version = 3) {
    int version = std::clamp(std::min(real->iVersion, max_version), 1, 3);
    if (version >= 2 && real->xShmMap == nullptr) version = 1;
    if (version >= 3 && (real->xFetch == nullptr || real->xUnfetch == nullptr)) version = 2;
    return &tables[version - 1];
  }

  // Whether `methods` is one of these tables: the file is this layer's.
  static bool owns(const sqlite3_io_methods* methods) {
    return methods == &tables[0] || methods == &tables[1] || methods == &tables[2];
  }
};

// Ends opening a file begun with start_open, after the wrapped layer's xOpen
// gave `rc`: on success the file takes the table of FileMethods<Methods> that
// fits its wrapped object (at most of `max_version`); otherwise it gets none,
// so SQLite never closes it (the wrapped layer's object needs no closing
// when its own pMethods stayed null), and a success that left the wrapped
// object without methods becomes SQLITE_CANTOPEN.
template <class Methods>
int finish_open(sqlite3_file* file, int rc, int max_version = 3) {
  const sqlite3_io_methods* real = real_file(file)->pMethods;
  if (rc != SQLITE_OK || real == nullptr) {
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  file->pMethods = FileMethods<Methods>::for_file(real, max_version);
  return SQLITE_OK;
}

// Fills `vfs` as a layer named `name` over `real`, whose file objects are
// `file_size` bytes, at the version of `real` but at most `max_version`
// (versions past 2 add the system-call overrides, which reach past a layer
// that wraps file calls). Every method passes to `real`; the caller then sets
// xOpen, and whatever else its layer does differently, and registers it.
inline void fill(sqlite3_vfs& vfs, sqlite3_vfs* real, const char* name, int file_size,
                 int max_version) {
  using namespace detail;
  vfs = sqlite3_vfs{};
  vfs.iVersion = std::min(real->iVersion, max_version);
  vfs.szOsFile = file_size;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = name;
  vfs.pAppData = real;
  vfs.xDelete = &pass_delete;
  vfs.xAccess = &pass_access;
  vfs.xFullPathname = &pass_full_pathname;
  vfs.xDlOpen = real->xDlOpen ? &pass_dl_open : nullptr;
  vfs.xDlError = real->xDlError ? &pass_dl_error : nullptr;
  vfs.xDlSym = real->xDlSym ? &pass_dl_sym : nullptr;
  vfs.xDlClose = real->xDlClose ? &pass_dl_close : nullptr;
  vfs.xRandomness = &pass_randomness;
  vfs.xSleep = &pass_sleep;
  vfs.xCurrentTime = &pass_current_time;
  vfs.xGetLastError = real->xGetLastError ? &pass_last_error : nullptr;
  if (vfs.iVersion >= 2) {
    vfs.xCurrentTimeInt64 = real->xCurrentTimeInt64 ? &pass_current_time_int64 : nullptr;
  }
  if (vfs.iVersion >= 3) {
    vfs.xSetSystemCall = real->xSetSystemCall ? &pass_set_system_call : nullptr;
    vfs.xGetSystemCall = real->xGetSystemCall ? &pass_get_system_call : nullptr;
    vfs.xNextSystemCall = real->xNextSystemCall ? &pass_next_system_call : nullptr;
  }
}

}  // namespace qev::platform::sqlite_layer
