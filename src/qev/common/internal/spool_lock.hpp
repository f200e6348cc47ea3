// The queue that spool writers wait in before they write.
//
// SQLite alone orders writers with a busy handler that sleeps in growing
// steps and lets waiters race for the lock when it comes free; under
// contention an unlucky writer loses again and again and its wait approaches
// the whole busy budget. So every write transaction of the spool (enqueue,
// drains, mark, and a purge) first takes an exclusive kernel lock on a
// sidecar file in the store directory, WRITER_LOCK_FILE, and gives it back as
// soon as its COMMIT returns. Waiters sleep in the kernel and are woken when
// the holder is done; threads of one process queue like processes, since every
// turn opens the file afresh.
//
// The lock only makes waits shorter and fairer; SQLite's own locking still
// keeps every write correct. A writer that does not take it (an older peer,
// or one with queueing switched off) costs the others latency, never data.
// So when the lock cannot be used at all (the file cannot be opened, the file
// system refuses advisory locks), the writer goes on without it.
//
// Switching off: QEV_SPOOL_WAIT=sqlite makes writers rely on SQLite's busy
// wait alone. Meant for file systems whose advisory locks cannot be trusted
// (network file systems that emulate them or keep them local to one client,
// where the lock would serialise nothing, or hang waiters on a lock server),
// and for measuring one kind of waiting against the other.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "qev/common/spool_error.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/file_lock.hpp"

namespace qev::common::spool {

// The sidecar file in the store directory. Created on first use, never
// deleted; a file left behind by a dead holder is harmless because the lock
// dies with its holder, not with the file.
inline constexpr std::string_view WRITER_LOCK_FILE = "spool.lock";

// The variable that switches the queue off, and the value that does it.
inline constexpr std::string_view WAIT_MODE_ENV = "QEV_SPOOL_WAIT";
inline constexpr std::string_view WAIT_MODE_SQLITE_ONLY = "sqlite";

// A writer's place at the head of the queue, held until release() or the end
// of its scope. An empty turn (queueing off or unusable) holds nothing.
class WriterTurn {
 public:
  // Waits for the writer lock of `store_dir` until `deadline`. When the
  // deadline passes first, the result is SQLite's busy failure, the same a
  // writer gets when SQLite's own wait runs out.
  [[nodiscard]] static std::expected<WriterTurn, SpoolError> wait(
      const std::filesystem::path& store_dir, platform::MonotonicClock::time_point deadline);

  void release() noexcept {
    if (lock_) lock_->release();
  }
  bool held() const { return lock_ && lock_->held(); }

 private:
  explicit WriterTurn(std::optional<platform::FileLock> lock) : lock_(std::move(lock)) {}

  std::optional<platform::FileLock> lock_;
};

// Whether writers queue on the lock now (the switch is read at every call).
bool writer_queue_enabled();

}  // namespace qev::common::spool
