#include "qev/platform/internal/file_lock.hpp"

#include "qev/platform/internal/deadline.hpp"
#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/fault_point.hpp"
#include "qev/platform/internal/file_error.hpp"
#include "qev/platform/internal/private_modes.hpp"

#include <chrono>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#endif

namespace qev::platform {

namespace {

FileLockError os_error(std::error_code code) {
  return FileLockError{false, code};
}

}  // namespace

#ifdef _WIN32

namespace {

// A handle closed on every path unless taken.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE take() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle) { const OwnedHandle old(std::exchange(handle_, handle)); }

 private:
  HANDLE handle_;
};

// The longest wait handed to Windows: INFINITE (0xFFFFFFFF) would never end.
constexpr std::int64_t kLongestWaitMs = 0xFFFFFFFE;

// The pauses between tries of the byte-range lock while a holder that the
// mutex does not see (a process of another logon session) keeps it: from 1
// ms, doubling, to at most 50 ms.
constexpr DWORD kFirstPauseMs = 1;
constexpr DWORD kLongestPauseMs = 50;

// The file's first byte, locked exclusively, as POSIX locks it: every
// process that can open the file sees the lock, whatever its session.
bool lock_first_byte(HANDLE file) {
  OVERLAPPED at{};
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void unlock_first_byte(HANDLE file) {
  OVERLAPPED at{};
  UnlockFileEx(file, 0, 1, 0, &at);
}

// Takes the byte-range lock of `file` by `deadline`, trying again while
// another handle holds it. The error of a refusal other than that, or
// timed_out.
std::expected<void, FileLockError> lock_file_by(HANDLE file, MonotonicClock::time_point deadline) {
  DWORD pause = kFirstPauseMs;
  for (;;) {
    if (lock_first_byte(file)) return {};
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_SHARING_VIOLATION)
      return std::unexpected(os_error(from_windows_error(error)));
    const std::int64_t left = milliseconds_left(deadline, kLongestPauseMs);
    if (left == 0) return std::unexpected(FileLockError{true, {}});
    Sleep(static_cast<DWORD>(std::min<std::int64_t>(pause, left)));
    pause = std::min(pause * 2, kLongestPauseMs);
  }
}

std::wstring hex(unsigned long long value) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return text;
}

}  // namespace

// The locks this thread holds. A mutex taken again by its owner is granted at
// once, so a second acquire of a held lock must be caught here.
// Each entry is a file identity: volume serial number and file index.
//
// A fixed array, trivially destructible: MinGW's thread-local storage may be
// gone by the time a thread-local destructor runs at thread exit, which made
// a std::vector here crash exiting threads now and then. A thread holds one
// lock at a time in practice; one that already holds kMaxHeld goes on
// without another, as when a lock cannot be had at all.
constexpr std::size_t kMaxHeld = 16;
struct HeldLocks {
  std::pair<unsigned long, unsigned long long> keys[kMaxHeld];
  std::size_t count;

  std::pair<unsigned long, unsigned long long>* begin() { return keys; }
  std::pair<unsigned long, unsigned long long>* end() { return keys + count; }
};
static thread_local HeldLocks held_by_this_thread{};

std::expected<FileLock, FileLockError> FileLock::acquire(const std::filesystem::path& path,
                                                         MonotonicClock::time_point deadline) {
  // Read access is enough to create the file and learn its identity. A
  // reparse point is opened as itself, never followed: a link (a symbolic
  // link, a junction) is refused like anything else that is not a plain
  // file, while a file that a filter serves under its own name (a cloud
  // placeholder, a deduplicated file) is the lock file, opened again as the
  // file it presents.
  if (const std::error_code fault = fault_point(FileCall::open, path))
    return std::unexpected(FileLockError{false, fault});
  OwnedHandle file(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(os_error(last_windows_error()));
  bool reparse = false;
  const auto kind = handle_kind(file.get(), reparse);
  if (!kind) return std::unexpected(FileLockError{false, kind.error()});
  if (*kind != EntryKind::regular)
    return std::unexpected(os_error(from_windows_error(ERROR_INVALID_PARAMETER)));
  if (reparse) {
    auto presented = reopen_as_presented(path, file.get(), GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
    if (!presented) return std::unexpected(FileLockError{false, presented.error()});
    file.reset(*presented);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info))
    return std::unexpected(os_error(last_windows_error()));
  const Identity identity{
      info.dwVolumeSerialNumber,
      (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};

  const std::pair key{identity.volume, identity.index};
  if (std::find(held_by_this_thread.begin(), held_by_this_thread.end(), key) !=
      held_by_this_thread.end()) {
    // Nobody else can let go of it: the wait can only end at the deadline.
    Sleep(static_cast<DWORD>(milliseconds_left(deadline, kLongestWaitMs)));
    return std::unexpected(FileLockError{true, {}});
  }

  if (const std::error_code fault = fault_point(FileCall::lock, path))
    return std::unexpected(FileLockError{false, fault});
  const std::wstring name =
      L"Local\\qev-file-lock-" + hex(identity.volume) + L"-" + hex(identity.index);
  if (held_by_this_thread.count == kMaxHeld)
    return std::unexpected(os_error(from_windows_error(ERROR_TOO_MANY_POSTS)));
  OwnedHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
  if (mutex.get() == nullptr) return std::unexpected(os_error(last_windows_error()));
  switch (WaitForSingleObject(mutex.get(),
                              static_cast<DWORD>(milliseconds_left(deadline, kLongestWaitMs)))) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // the last holder died holding it; it is ours now
      break;
    case WAIT_TIMEOUT:
      return std::unexpected(FileLockError{true, {}});
    default:
      return std::unexpected(os_error(last_windows_error()));
  }
  // The mutex orders the processes of this logon session; the file's lock
  // excludes every process that can open the file, those of other sessions
  // too, whose Local\ namespace has a mutex of its own by the same name.
  if (auto locked = lock_file_by(file.get(), deadline); !locked) {
    ReleaseMutex(mutex.get());
    return std::unexpected(locked.error());
  }
  held_by_this_thread.keys[held_by_this_thread.count++] = key;
  return FileLock(file.take(), mutex.take(), identity);
}

void FileLock::release() noexcept {
  if (handle_ == kNoHandle) return;
  // The file's lock first, so a waiter the mutex wakes finds it free.
  unlock_first_byte(static_cast<HANDLE>(handle_));
  ReleaseMutex(static_cast<HANDLE>(mutex_));
  if (auto it = std::find(held_by_this_thread.begin(), held_by_this_thread.end(),
                          std::pair{identity_.volume, identity_.index});
      it != held_by_this_thread.end()) {
    *it = held_by_this_thread.keys[--held_by_this_thread.count];
  }
  CloseHandle(static_cast<HANDLE>(mutex_));
  CloseHandle(static_cast<HANDLE>(handle_));
  mutex_ = kNoHandle;
  handle_ = kNoHandle;
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      mutex_(std::exchange(other.mutex_, kNoHandle)),
      identity_(other.identity_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNoHandle);
    mutex_ = std::exchange(other.mutex_, kNoHandle);
    identity_ = other.identity_;
  }
  return *this;
}

#else  // POSIX

namespace {

// The real-time signal that ends a wait at its deadline.
int wake_signal() {
  return SIGRTMAX - 1;
}

void on_wake(int) {}

// Installs the do-nothing handler once per process. Fails with ENOTSUP when
// the program already handles that signal itself.
int install_wake_handler() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(wake_signal(), nullptr, &old) != 0) {
      result = errno;
      return;
    }
    const bool ours = (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == &on_wake;
    const bool free = (old.sa_flags & SA_SIGINFO) == 0 &&
                      (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN);
    if (ours) return;
    if (!free) {
      result = ENOTSUP;
      return;
    }
    struct sigaction action {};
    action.sa_handler = &on_wake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the interrupted wait must return EINTR
    if (sigaction(wake_signal(), &action, nullptr) != 0) result = errno;
  });
  return result;
}

// A timer that signals the calling thread at `deadline` and every few
// milliseconds after it, while the signal is unblocked in this thread. Both
// are undone on destruction, the timer first so no signal is made after the
// mask is restored.
class DeadlineAlarm {
 public:
  int arm(MonotonicClock::time_point deadline) {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, wake_signal());
    if (int rc = pthread_sigmask(SIG_UNBLOCK, &wake, &old_mask_); rc != 0) return rc;
    mask_changed_ = true;

    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = wake_signal();
    event._sigev_un._tid = gettid();
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return errno;
    timer_made_ = true;

    // steady_clock is CLOCK_MONOTONIC on Linux, so its time points convert
    // directly into an absolute expiry.
    const auto since = deadline.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    struct itimerspec when {};
    when.it_value.tv_sec = static_cast<time_t>(secs.count());
    when.it_value.tv_nsec = static_cast<long>(nanos.count());
    if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) when.it_value.tv_nsec = 1;
    when.it_interval.tv_nsec = 5'000'000;
    if (timer_settime(timer_, TIMER_ABSTIME, &when, nullptr) != 0) return errno;
    return 0;
  }

  ~DeadlineAlarm() {
    if (timer_made_) timer_delete(timer_);
    if (mask_changed_) pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  timer_t timer_{};
  bool timer_made_ = false;
  sigset_t old_mask_{};
  bool mask_changed_ = false;
};

struct flock whole_lock() {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  range.l_pid = 0;  // must be 0 for open-file-description locks
  return range;
}

}  // namespace

std::expected<FileLock, FileLockError> FileLock::acquire(const std::filesystem::path& path,
                                                         MonotonicClock::time_point deadline) {
  // A link at the last component is not followed (ELOOP, even when it
  // dangles, so nothing is created at its target) and a directory cannot be
  // opened for writing (EISDIR). O_NONBLOCK keeps the open of a FIFO or a
  // device from waiting (for the other end, for a carrier), O_NOCTTY keeps a
  // terminal from becoming ours; whatever opens is then refused unless it is
  // a regular file. The lock ignores O_NONBLOCK.
  if (const std::error_code fault = fault_point(FileCall::open, path))
    return std::unexpected(FileLockError{false, fault});
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(last_errno()));
  FileLock lock(fd);  // closes the descriptor on every failure path below
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::unexpected(os_error(last_errno()));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(os_error(std::make_error_code(std::errc::invalid_argument)));

  if (const std::error_code fault = fault_point(FileCall::lock, path))
    return std::unexpected(FileLockError{false, fault});
  struct flock range = whole_lock();
  // A free lock is taken without setting up the timer.
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &range) == 0) return lock;
    if (errno != EINTR) break;
  }
  if (errno != EAGAIN && errno != EACCES) return std::unexpected(os_error(last_errno()));
  if (monotonic_now() >= deadline) return std::unexpected(FileLockError{true, {}});

  if (int rc = install_wake_handler(); rc != 0)
    return std::unexpected(os_error(std::error_code(rc, std::generic_category())));
  DeadlineAlarm alarm;
  if (int rc = alarm.arm(deadline); rc != 0)
    return std::unexpected(os_error(std::error_code(rc, std::generic_category())));
  for (;;) {
    range = whole_lock();
    if (fcntl(fd, F_OFD_SETLKW, &range) == 0) return lock;
    if (errno != EINTR) return std::unexpected(os_error(last_errno()));
    // Our alarm or some other signal; only the clock says which.
    if (monotonic_now() >= deadline) return std::unexpected(FileLockError{true, {}});
  }
}

void FileLock::release() noexcept {
  if (handle_ == kNoHandle) return;
  // Closing the last descriptor of the open file description drops its lock.
  ::close(handle_);
  handle_ = kNoHandle;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

#endif

FileLock::~FileLock() {
  release();
}

}  // namespace qev::platform
