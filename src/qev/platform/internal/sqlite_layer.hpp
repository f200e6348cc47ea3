// What the SQLite file layers of this code base share. Each wraps another
// layer and changes only how files are opened (and, in the test layers, what
// some file calls do); every other method passes straight to the wrapped
// layer, with the wrapped layer's own object, since some of them read their
// layer's private data. Header-only: included by code that links SQLite.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>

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
