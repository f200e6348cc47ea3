#include "sync_count.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "qev/platform/internal/sqlite_layer.hpp"

namespace bench {

namespace {

std::atomic<std::uint64_t> g_syncs{0};
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods{};

// The counting file object: SQLite's, then the wrapped layer's right after.
struct CountedFile {
  sqlite3_file base;
  sqlite3_file* real;
};

using qev::platform::sqlite_layer::wrapped;
sqlite3_file* real(sqlite3_file* file) {
  return reinterpret_cast<CountedFile*>(file)->real;
}

// Where the wrapped layer's object begins, after this layer's.
constexpr std::size_t kRealOffset = qev::platform::sqlite_layer::offset_after(sizeof(CountedFile));

int x_close(sqlite3_file* f) {
  return real(f)->pMethods->xClose(real(f));
}
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return real(f)->pMethods->xRead(real(f), b, n, o);
}
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real(f)->pMethods->xWrite(real(f), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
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

void fill_methods(const sqlite3_io_methods* r) {
  static std::once_flag once;
  std::call_once(once, [r] {
    g_methods = sqlite3_io_methods{std::min(r->iVersion, 3),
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
                                   &x_shm_map,
                                   &x_shm_lock,
                                   &x_shm_barrier,
                                   &x_shm_unmap,
                                   &x_fetch,
                                   &x_unfetch};
  });
}

int v_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  auto* counted = reinterpret_cast<CountedFile*>(file);
  counted->real =
      reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kRealOffset);
  counted->real->pMethods = nullptr;
  const int rc = wrapped(vfs)->xOpen(wrapped(vfs), name, counted->real, flags, out);
  if (rc != SQLITE_OK || counted->real->pMethods == nullptr) {
    file->pMethods = nullptr;
    return rc;
  }
  fill_methods(counted->real->pMethods);
  file->pMethods = &g_methods;
  return SQLITE_OK;
}
}  // namespace

void count_sqlite_syncs() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) throw std::runtime_error("SQLite has no default file layer");
  qev::platform::sqlite_layer::fill(g_vfs, base, "bench-sync-count",
                                    static_cast<int>(kRealOffset) + base->szOsFile, 2);
  g_vfs.xOpen = &v_open;
  if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) {
    throw std::runtime_error("cannot register the sync-counting file layer");
  }
}

std::uint64_t sqlite_syncs() {
  return g_syncs.load(std::memory_order_relaxed);
}

double sync_floor_ms(const std::filesystem::path& dir, int rounds) {
  const std::filesystem::path file = dir / "sync-floor";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string());
  std::vector<char> page(4096, 'x');
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    page[0] = static_cast<char>('a' + i % 26);
    const auto start = std::chrono::steady_clock::now();
    if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) ||
        ::fsync(fd) != 0) {
      ::close(fd);
      throw std::runtime_error("write-and-sync failed on " + file.string());
    }
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  ::close(fd);
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2),
                   times.end());
  return times[times.size() / 2];
}

}  // namespace bench
