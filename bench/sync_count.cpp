/*
 * Puts a file layer over SQLite's default one that adds to a process-wide counter on each file
 * sync and passes the call on, and separately times bare writes with fsync. An open goes through
 * v_open, which has the wrapped layer open its own object and ties the file to CountingMethods;
 * from then on its syncs reach g_syncs.
 */
#include "sync_count.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "qev/platform/internal/sqlite_layer.hpp"

namespace bench {

namespace {

std::atomic<std::uint64_t> g_syncs{0};
// SQLite keeps a pointer to a registered layer, not a copy, so this needs static lifetime.
sqlite3_vfs g_vfs{};

namespace layer = qev::platform::sqlite_layer;

// The counting file object: this layer's head, then the wrapped layer's.
struct CountedFile {
  layer::LayerFile head;
};

// The file calls: all passed on, syncs counted.
struct CountingMethods : layer::PassThrough {
  static int sync(sqlite3_file* f, int flags) {
    // Counted before the call, so a sync that fails is counted too.
    g_syncs.fetch_add(1, std::memory_order_relaxed);
    return PassThrough::sync(f, flags);
  }
};

int v_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  CountedFile* counted = layer::start_open<CountedFile>(file);
  sqlite3_vfs* real = layer::wrapped(vfs);
  const int rc = real->xOpen(real, name, counted->head.real, flags, out);
  return layer::finish_open<CountingMethods>(file, rc);
}
}  // namespace

void count_sqlite_syncs() {
  // Call this once: a second call would find g_vfs as the default and wrap it around itself.
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) throw std::runtime_error("SQLite has no default file layer");
  layer::fill(g_vfs, base, "bench-sync-count", layer::file_object_size<CountedFile>(base), 2);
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
    // The first byte changes from one round to the next, so no round rewrites the content just
    // written.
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
  // Only the middle element needs its place. For an even number it is the upper of the two middle
  // values: 1, 2, 3, 9 gives 3.
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2),
                   times.end());
  return times[times.size() / 2];
}

}  // namespace bench
