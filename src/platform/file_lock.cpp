#include "platform/file_lock.hpp"

#include <chrono>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#endif

namespace platform {

namespace {

FileLockError os_error(int code) {
#ifdef _WIN32
  return FileLockError{false, std::error_code(code, std::system_category())};
#else
  return FileLockError{false, std::error_code(code, std::generic_category())};
#endif
}

}  // namespace

#ifdef _WIN32

namespace {

// One event per wait, closed on every path.
class Event {
 public:
  Event() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return event_; }

 private:
  HANDLE event_;
};

DWORD remaining_ms(MonotonicClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - monotonic_now());
  if (left.count() <= 0) return 0;
  // INFINITE is 0xFFFFFFFF; stay below it.
  if (left.count() >= 0xFFFFFFFELL) return 0xFFFFFFFEUL;
  return static_cast<DWORD>(left.count());
}

// Waits for the pending lock request `ov` on `file` until `deadline`.
// Returns 0 once the lock is held, ERROR_TIMEOUT when the deadline passed, or
// another Windows error.
DWORD wait_pending(HANDLE file, OVERLAPPED& ov, MonotonicClock::time_point deadline) {
  DWORD transferred = 0;
  const DWORD waited = WaitForSingleObject(ov.hEvent, remaining_ms(deadline));
  if (waited == WAIT_OBJECT_0) {
    return GetOverlappedResult(file, &ov, &transferred, FALSE) ? 0 : GetLastError();
  }
  const DWORD wait_error = waited == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError();
  // The request must be over before `ov` goes away: cancel it and wait for
  // the cancellation. It may have been granted in the meantime, and then the
  // lock is ours after all.
  CancelIoEx(file, &ov);
  if (GetOverlappedResult(file, &ov, &transferred, TRUE)) return 0;
  const DWORD error = GetLastError();
  return error == ERROR_OPERATION_ABORTED ? wait_error : error;
}

}  // namespace

std::expected<FileLock, FileLockError> FileLock::acquire(const std::filesystem::path& path,
                                                         MonotonicClock::time_point deadline) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::unexpected(os_error(static_cast<int>(GetLastError())));
  FileLock lock(file);  // closes the handle on every failure path below

  Event event;
  if (event.get() == nullptr) return std::unexpected(os_error(static_cast<int>(GetLastError())));
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  DWORD error = 0;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov)) {
    error = GetLastError();
    if (error == ERROR_IO_PENDING) error = wait_pending(file, ov, deadline);
  }
  if (error == ERROR_TIMEOUT) return std::unexpected(FileLockError{true, {}});
  if (error != 0) return std::unexpected(os_error(static_cast<int>(error)));
  return lock;
}

void FileLock::release() noexcept {
  if (handle_ == kNoHandle) return;
  // Closing the handle drops its locks as well; unlocking first makes the
  // byte free at once rather than when the system gets round to it.
  OVERLAPPED ov{};
  UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &ov);
  CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = kNoHandle;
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
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno));
  FileLock lock(fd);  // closes the descriptor on every failure path below

  struct flock range = whole_lock();
  // A free lock is taken without setting up the timer.
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &range) == 0) return lock;
    if (errno != EINTR) break;
  }
  if (errno != EAGAIN && errno != EACCES) return std::unexpected(os_error(errno));
  if (monotonic_now() >= deadline) return std::unexpected(FileLockError{true, {}});

  if (int rc = install_wake_handler(); rc != 0) return std::unexpected(os_error(rc));
  DeadlineAlarm alarm;
  if (int rc = alarm.arm(deadline); rc != 0) return std::unexpected(os_error(rc));
  for (;;) {
    range = whole_lock();
    if (fcntl(fd, F_OFD_SETLKW, &range) == 0) return lock;
    if (errno != EINTR) return std::unexpected(os_error(errno));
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

#endif

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

}  // namespace platform
