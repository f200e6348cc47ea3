// An exclusive advisory lock on a file, waited for in the kernel with a
// deadline.
//
// The lock belongs to the open file, not to the process: every acquire()
// opens the file afresh, so two threads of one process queue on it just as
// two processes do. It is released by release(), by the destructor, and by
// the kernel when the holder dies in any way (a killed holder never leaves a
// stale lock behind). The file itself is created when absent and never
// removed; its contents are never read or written.
//
// A waiter sleeps in the kernel until the holder lets go or the deadline
// passes; it never polls.
//  - POSIX: an open-file-description lock (fcntl F_OFD_SETLKW) on the file's
//    first byte. To bound the wait, a per-thread timer (timer_create with
//    SIGEV_THREAD_ID, CLOCK_MONOTONIC, absolute deadline) sends this thread a
//    real-time signal whose handler does nothing and is installed without
//    SA_RESTART, so the wait returns EINTR. The timer keeps firing every few
//    milliseconds after the deadline: a signal that lands just before the
//    thread enters the wait would otherwise be lost and the wait unbounded.
//    The library claims that one signal (kWakeSignal); when the program has
//    already installed a handler of its own for it, acquire() fails with
//    ENOTSUP rather than take it over.
//  - Windows: LockFileEx on an overlapped handle, the pending request waited
//    for with WaitForSingleObject and cancelled (CancelIoEx) at the deadline.
//
// Advisory locks are only as good as the file system's: on some network file
// systems they are emulated, local to one client, or refused. Callers that
// use the lock for fairness only, with correctness kept by other means, can
// treat every failure other than a timeout as "go on without it".
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/clock.hpp"

namespace platform {

struct FileLockError {
  // True when the deadline passed with the lock still held by someone else;
  // `code` is then empty. Otherwise the operating-system failure.
  bool timed_out = false;
  std::error_code code;
};

class FileLock {
 public:
  // Opens (creating when absent) `path` and waits until this descriptor holds
  // the lock or `deadline` passes. A deadline already past still takes a lock
  // that is free.
  [[nodiscard]] static std::expected<FileLock, FileLockError> acquire(
      const std::filesystem::path& path, MonotonicClock::time_point deadline);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Lets go of the lock and closes the file; a second call does nothing.
  void release() noexcept;

  bool held() const { return handle_ != kNoHandle; }

 private:
#ifdef _WIN32
  using Handle = void*;
  static inline Handle const kNoHandle = nullptr;
#else
  using Handle = int;
  static constexpr Handle kNoHandle = -1;
#endif
  explicit FileLock(Handle handle) : handle_(handle) {}

  Handle handle_ = kNoHandle;
};

}  // namespace platform
