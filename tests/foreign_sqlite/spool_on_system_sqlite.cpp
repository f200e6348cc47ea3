// The library in a program that links the system's shared libsqlite3 ahead
// of the library's own SQLite, as a program may that uses SQLite itself: the
// whole process then runs on the system's release. The library must notice
// that it is not the release it was built with, leave out what rests on that
// release (reading a log ahead while its index is rebuilt) and keep working.
//
// A counting layer is put under the store's layer as SQLite's default: it
// notes the largest read that reaches a log file. SQLite reads a log at most
// one frame (a page and its 24-byte header) at a time; the store's layer,
// reading ahead, asks for the whole log at once.
//
//   spool_on_system_sqlite
// Exit status 0 when all holds, 1 with the reason on standard error.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "qev/common/internal/spool_vfs.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/sqlite_layer.hpp"
#include "selfcheck/case_guards.hpp"

namespace {

namespace layer = qev::platform::sqlite_layer;
namespace spool = qev::common::spool;

std::atomic<int> g_largest_log_read{0};
sqlite3_vfs g_counting{};

struct CountedFile {
  layer::LayerFile head;
  bool log = false;
};

struct CountingMethods : layer::PassThrough {
  static int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    if (reinterpret_cast<CountedFile*>(f)->log) {
      int seen = g_largest_log_read.load();
      while (n > seen && !g_largest_log_read.compare_exchange_weak(seen, n)) {
      }
    }
    return PassThrough::read(f, b, n, o);
  }
};

int counting_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out) {
  CountedFile* counted = layer::start_open<CountedFile>(file);
  counted->log = (flags & SQLITE_OPEN_WAL) != 0;
  sqlite3_vfs* real = layer::wrapped(vfs);
  const int rc = real->xOpen(real, name, counted->head.real, flags, out);
  return layer::finish_open<CountingMethods>(file, rc);
}

int fail(std::string_view why) {
  std::cerr << why << std::endl;
  return 1;
}

}  // namespace

int main() {
  // Compiled against the library's header; linked to the system's SQLite.
  if (std::strcmp(sqlite3_sourceid(), SQLITE_SOURCE_ID) == 0) {
    return fail("the program runs on the library's own SQLite, not the system's");
  }
  sqlite3_vfs* base_vfs = sqlite3_vfs_find(nullptr);
  if (base_vfs == nullptr) return fail("no default file layer");
  layer::fill(g_counting, base_vfs, "count-log-reads",
              layer::file_object_size<CountedFile>(base_vfs), 2);
  g_counting.xOpen = &counting_open;
  if (sqlite3_vfs_register(&g_counting, 1) != SQLITE_OK) return fail("cannot register the layer");

  if (spool::sqlite_is_built_release())
    return fail("the check took the system's SQLite for its own");
  if (spool::log_read_ahead_on()) return fail("the log read-ahead is on under another SQLite");

  qev::case_guards::ScratchDir scratch;
  if (!qev::platform::set_env("QEV_HOME",
                              qev::platform::path_to_utf8(scratch.path() / "home").value())) {
    return fail("cannot set QEV_HOME");
  }
  // Every operation is a connection of its own, alone on the store: each
  // rebuilds the log's index from the log, which grows with every message.
  constexpr int kMessages = 30;
  const std::string body(1000, 'm');
  for (int i = 0; i < kMessages; ++i) {
    if (auto queued = spool::spool_message("agent", "peer", body, scratch.path()); !queued) {
      std::cerr << queued.error() << std::endl;
      return fail("spool_message failed");
    }
  }
  auto count = spool::pending_count("agent", scratch.path());
  if (!count || *count != kMessages) return fail("pending_count is not the number queued");
  auto texts = spool::drain_all("agent", scratch.path());
  if (!texts || static_cast<int>(texts->size()) != kMessages)
    return fail("drain_all lost messages");
  if (!std::all_of(texts->begin(), texts->end(),
                   [&](const std::string& t) { return t.ends_with(body); })) {
    return fail("drain_all handed out other texts");
  }
  count = spool::pending_count("agent", scratch.path());
  if (!count || *count != 0) return fail("messages left after drain_all");

  // At most one frame of the largest page size: 65,536 bytes and its header.
  const int largest = g_largest_log_read.load();
  if (largest == 0) return fail("no log was read: the index was never rebuilt");
  if (largest > 65536 + 24) {
    return fail("a log read of " + std::to_string(largest) + " bytes: the log was read ahead");
  }
  std::cout << "system SQLite " << sqlite3_libversion() << ", largest log read " << largest
            << " bytes\n";
  return 0;
}
