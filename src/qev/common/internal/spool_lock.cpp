#include "qev/common/internal/spool_lock.hpp"

#include <sqlite3.h>

#include <utility>

#include "qev/platform/internal/env.hpp"

namespace qev::common::spool {

bool writer_queue_enabled() {
  auto mode = platform::get_env(WAIT_MODE_ENV);
  return !(mode && *mode == WAIT_MODE_SQLITE_ONLY);
}

std::expected<WriterTurn, SpoolError> WriterTurn::wait(
    const std::filesystem::path& store_dir, platform::MonotonicClock::time_point deadline) {
  if (!writer_queue_enabled()) return WriterTurn(std::nullopt);
  auto lock = platform::FileLock::acquire(store_dir / WRITER_LOCK_FILE, deadline);
  if (lock) return WriterTurn(std::move(*lock));
  if (lock.error().timed_out) {
    return std::unexpected(SpoolError(SqliteFailure{
        SQLITE_BUSY, SQLITE_BUSY, "database is locked (writer queue wait timed out)"}));
  }
  // The lock is a courtesy among writers; SQLite still orders this one.
  return WriterTurn(std::nullopt);
}

}  // namespace qev::common::spool
