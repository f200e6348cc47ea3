#include "qev/platform/internal/staged_file.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "qev/platform/clock.hpp"
#include "qev/platform/internal/dir_sync.hpp"
#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/fault_point.hpp"
#include "qev/platform/internal/file_error.hpp"
#include "qev/platform/internal/file_lock.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>
#endif

namespace qev::platform {

namespace fs = std::filesystem;

namespace {

// Removing a leftover and creating the file exclusively can race with
// another writer doing the same; a few rounds settle it.
constexpr int kCreateAttempts = 4;

#ifdef _WIN32
constexpr int kRenameAttempts = 100;
constexpr DWORD kRenamePauseMs = 10;
#endif

// Removes the entry at `path` itself (a link, not its target; on Windows
// any reparse point, a junction included). Nothing there is fine; a
// directory is refused.
std::error_code clear_leftover(const fs::path& path) {
  const auto kind = entry_kind(path);
  if (!kind || *kind == EntryKind::absent) return {};
  if (*kind == EntryKind::directory) return std::make_error_code(std::errc::is_a_directory);
  if (auto removed = remove_entry(path); !removed) return removed.error();
  return {};
}

// Renames `from` over `to`, replacing the entry there, and returns once the
// rename is on the disk. A failure of the rename leaves `from` in place; a
// failure after it (the directory sync) leaves the new file under `to`,
// perhaps not yet durable, and is reported with `renamed` set.
std::expected<void, std::error_code> durable_rename(const fs::path& from, const fs::path& to,
                                                    bool& renamed) {
  renamed = false;
  if (const std::error_code fault = fault_point(FileCall::rename, to))
    return std::unexpected(fault);
#ifdef _WIN32
  // Write-through: the call returns once the rename is on the disk; the
  // directory is flushed after it as on POSIX, where the file system offers
  // that (see dir_sync.hpp).
  // A reader that has the target open makes Windows refuse to replace it
  // for as long as it holds it, which for a reader of a small file is a
  // moment: the rename is tried again for up to about a second.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      break;
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        attempt >= kRenameAttempts)
      return std::unexpected(from_windows_error(error));
    Sleep(kRenamePauseMs);
  }
#else
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_errno());
#endif
  renamed = true;
  // The rename is a change of the directory; without this sync a power cut
  // could bring back the old entry (or none) after the caller was told that
  // the new file is in place.
  return sync_parent_directory(to);
}

}  // namespace

StagedFile::~StagedFile() = default;

std::expected<StagedFile, std::error_code> StagedFile::create(const fs::path& temp) {
  std::error_code error;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    error = clear_leftover(temp);
    if (error) return std::unexpected(error);
    auto file = RegularFile::create_new(temp);
    if (file) {
      StagedFile staged;
      staged.file_ = std::move(*file);
      staged.temp_ = temp;
      return staged;
    }
    error = file.error();
    if (error != std::errc::file_exists) return std::unexpected(error);
  }
  return std::unexpected(error);
}

std::expected<void, std::error_code> StagedFile::write(std::string_view data) {
  return file_.write(data);
}

std::expected<void, std::error_code> StagedFile::commit(const fs::path& target) {
  if (auto synced = file_.sync(); !synced) return synced;
  if (auto closed = file_.close(); !closed) return closed;
  return durable_rename(temp_, target, renamed_);
}

void StagedFile::discard() noexcept {
  file_ = RegularFile();
  if (!renamed_ && !temp_.empty()) (void)remove_entry(temp_);
}

std::expected<void, std::error_code> replace_through_locked_stage(
    const fs::path& temp, const fs::path& target, std::string_view data,
    MonotonicClock::time_point deadline) {
  auto lock = FileLock::acquire(lock_path_for(target), deadline);
  if (!lock) {
    if (lock.error().timed_out) return std::unexpected(std::make_error_code(std::errc::timed_out));
    return std::unexpected(lock.error().code);
  }
  // Holding the lock, whatever stands at `temp` is a leftover of a writer
  // that died: create() clears it away.
  auto staged = StagedFile::create(temp);
  if (!staged) return std::unexpected(staged.error());
  if (auto written = staged->write(data); !written) return written;
  return staged->commit(target);  // the lock goes only after the rename
}

fs::path lock_path_for(const fs::path& target) {
  fs::path lock_path = target;
  lock_path += ".lock";
  return lock_path;
}

fs::path unique_sibling(const fs::path& path) {
  static std::atomic<unsigned long long> counter{0};
  fs::path sibling = path;
  sibling += "." + std::to_string(process_id()) + "-" + std::to_string(++counter) + ".tmp";
  return sibling;
}

}  // namespace qev::platform
