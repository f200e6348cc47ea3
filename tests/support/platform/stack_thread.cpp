#include "support/platform/stack_thread.hpp"

#include <exception>

#include "qev/platform/internal/file_error.hpp"

#ifdef _WIN32
#include <process.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#else
#include <pthread.h>
#include <unistd.h>

#include <climits>
#endif

namespace qev::platform {

namespace {

// What the new thread needs, on the caller's stack for as long as the caller
// waits for it.
struct Job {
  const std::function<void()>* task;
  std::exception_ptr failure;
};

// The thread's whole body. Nothing may escape it: an exception leaving a
// thread's entry function ends the process.
void run_job(Job& job) noexcept {
  try {
    (*job.task)();
  } catch (...) {
    job.failure = std::current_exception();
  }
}

}  // namespace

#ifdef _WIN32

namespace {

unsigned __stdcall thread_entry(void* arg) {
  run_job(*static_cast<Job*>(arg));
  return 0;
}

}  // namespace

std::expected<void, std::error_code> run_with_stack_size(std::size_t stack_bytes,
                                                         const std::function<void()>& task) {
  Job job{&task, nullptr};
  // The size is the reservation, not the first commit: without the flag a
  // size below the executable's default reservation is ignored.
  if (stack_bytes > 0xFFFFFFFFu) stack_bytes = 0xFFFFFFFFu;
  const std::uintptr_t started =
      _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), &thread_entry, &job,
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (started == 0) return std::unexpected(last_errno());
  const HANDLE thread = reinterpret_cast<HANDLE>(started);
  const DWORD waited = WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  // An unlimited wait on the handle of a thread just made cannot fail; if it
  // did, returning would leave the thread running with `job` gone.
  if (waited != WAIT_OBJECT_0) std::terminate();
  if (job.failure) std::rethrow_exception(job.failure);
  return {};
}

#else  // POSIX

namespace {

void* thread_entry(void* arg) {
  run_job(*static_cast<Job*>(arg));
  return nullptr;
}

std::size_t minimum_stack() {
  const long from_system = sysconf(_SC_THREAD_STACK_MIN);
  return from_system > 0 ? static_cast<std::size_t>(from_system)
                         : static_cast<std::size_t>(PTHREAD_STACK_MIN);
}

// Attributes destroyed on every path.
class ThreadAttributes {
 public:
  ThreadAttributes() : made_(pthread_attr_init(&attr_)) {}
  ~ThreadAttributes() {
    if (made_ == 0) pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  int status() const { return made_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_{};
  int made_;
};

}  // namespace

std::expected<void, std::error_code> run_with_stack_size(std::size_t stack_bytes,
                                                         const std::function<void()>& task) {
  ThreadAttributes attr;
  if (attr.status() != 0) {
    return std::unexpected(std::error_code(attr.status(), std::generic_category()));
  }
  if (stack_bytes < minimum_stack()) stack_bytes = minimum_stack();
  if (int rc = pthread_attr_setstacksize(attr.get(), stack_bytes); rc != 0) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  Job job{&task, nullptr};
  pthread_t thread{};
  if (int rc = pthread_create(&thread, attr.get(), &thread_entry, &job); rc != 0) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  // Joining a thread this call made and nobody else knows of cannot fail.
  (void)pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
  return {};
}

#endif

}  // namespace qev::platform
