// An exclusive advisory lock on a file, waited for in the kernel with a
// deadline.
//
// The lock belongs to the open file, not to the process: every acquire()
// opens the file afresh, so two threads of one process queue on it just as
// two processes do. It is released by release(), by the destructor, and by
// the kernel when the holder dies in any way (a killed holder never leaves a
// stale lock behind). The file itself is created when absent (private to its
// owner, see private_modes.hpp) and never removed; its contents are never read or written. Only a
// regular file is used: for anything else at the path (a symbolic link, dangling or not, or on
// Windows a junction or other reparse point that redirects the name; a FIFO; a device; a
// directory) acquire() fails at once without waiting. A link is never followed, so no file
// elsewhere is created or opened through one. On Windows a file that a filter of the file system
// serves under its own name (a cloud placeholder, a deduplicated or compressed file) is a regular
// file, locked like any other.
//
// A waiter sleeps in the kernel until the holder lets go or the deadline
// passes; only on Windows, behind a holder of another logon session, does it
// poll (see below).
//  - POSIX: an open-file-description lock (fcntl F_OFD_SETLKW) on the file's
//    first byte. To bound the wait, a per-thread timer (timer_create with
//    SIGEV_THREAD_ID, CLOCK_MONOTONIC, absolute deadline) sends this thread a
//    real-time signal whose handler does nothing and is installed without
//    SA_RESTART, so the wait returns EINTR. The timer keeps firing every few
//    milliseconds after the deadline: a signal that lands just before the
//    thread enters the wait would otherwise be lost and the wait unbounded.
//    The library claims that one signal (SIGRTMAX-1), and only when a wait
//    is needed: a free lock is taken without it. When the program has
//    already installed a handler of its own for it, an acquire() that would
//    have to wait fails with ENOTSUP rather than take the signal over.
//  - Windows: two locks, both taken by acquire() and both let go by
//    release(). The file is opened to learn its identity (volume serial
//    number and file index), which names a mutex in the logon session's
//    namespace (Local\); the wait is WaitForSingleObject on that mutex with
//    the time left. A mutex whose holder died is handed to the next waiter
//    (WAIT_ABANDONED), so a killed holder never leaves it stuck. The mutex
//    only reaches the processes of one logon session, so the holder then
//    also locks the file's first byte (LockFileEx, exclusive), which every
//    process that can open the file sees, those of the user's other
//    sessions (a second remote desktop, a service, a scheduled task)
//    included; the system drops that lock when its holder dies. A holder in
//    another session is waited for by trying that lock again, 1 ms apart
//    and doubling to 50 ms, until the deadline: within one session waiters
//    sleep in the kernel, across sessions they poll. A mutex belongs to a
//    thread, not to a handle, so this side keeps a record of the locks each
//    thread holds: a thread that asks again for a lock it holds waits out
//    its deadline and times out, as a second descriptor would on POSIX. A
//    Windows lock must be released on the thread that took it.
//    (An overlapped LockFileEx cancelled at the deadline would be the
//    byte-range form, but Wine never completes such a request: it reports
//    it pending and then as granted while another handle holds the range.)
//
// Advisory locks are only as good as the file system's: on some network file
// systems they are emulated, local to one client, or refused. Callers that
// use the lock for fairness only, with correctness kept by other means, can
// treat every failure other than a timeout as "go on without it".
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "qev/platform/clock.hpp"

namespace qev::platform {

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
  // The file's identity, which names the mutex.
  struct Identity {
    unsigned long volume = 0;
    unsigned long long index = 0;
    bool operator==(const Identity&) const = default;
  };
  FileLock(Handle file, Handle mutex, Identity identity)
      : handle_(file), mutex_(mutex), identity_(identity) {}

  Handle handle_ = kNoHandle;  // the file
  Handle mutex_ = kNoHandle;   // owned by the acquiring thread
  Identity identity_;
#else
  using Handle = int;
  static constexpr Handle kNoHandle = -1;
  explicit FileLock(Handle handle) : handle_(handle) {}

  Handle handle_ = kNoHandle;
#endif
};

}  // namespace qev::platform
