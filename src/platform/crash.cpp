#include "platform/crash.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace platform {
namespace {

std::atomic<CrashHook> g_hook{nullptr};
std::atomic<ExitHook> g_exit_hook{nullptr};

void on_exit() {
  if (ExitHook hook = g_exit_hook.load()) hook(ExitKind::kExit);
}

#ifndef _WIN32
void on_quick_exit() {
  if (ExitHook hook = g_exit_hook.load()) hook(ExitKind::kQuickExit);
}
#endif

#ifdef _WIN32
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS*) {
  if (CrashHook hook = g_hook.load()) hook(SIGSEGV);
  return EXCEPTION_CONTINUE_SEARCH;
}

void on_signal(int signal_number) {
  if (CrashHook hook = g_hook.exchange(nullptr)) hook(signal_number);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}
#else
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void on_signal(int signal_number) {
  // Only the first crashing thread reports; the others go straight to the
  // default action.
  if (CrashHook hook = g_hook.exchange(nullptr)) hook(signal_number);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal_number, &dfl, nullptr);
  raise(signal_number);
}
#endif

}  // namespace

void install_crash_hook(CrashHook hook) {
  g_hook.store(hook);
#ifdef _WIN32
  SetUnhandledExceptionFilter(on_unhandled_exception);
  std::signal(SIGABRT, on_signal);
#else
  // An alternate stack lets the report run after a stack overflow on the
  // thread that installs the hook.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  for (int signal_number : kSignals) {
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
  }
#endif
}

#ifdef _WIN32
struct ThreadCrashStack::State {};

ThreadCrashStack::ThreadCrashStack() {
  // Keeps room on the thread's own stack for the handler after an overflow.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
}

ThreadCrashStack::~ThreadCrashStack() = default;
#else
struct ThreadCrashStack::State {
  char* stack = nullptr;
  stack_t previous{};
};

ThreadCrashStack::ThreadCrashStack() {
  // The crash hook formats a report with small buffers of its own; 64 KiB
  // leaves room for that and for sanitizer runtimes that wrap the handler.
  const std::size_t size = std::max<std::size_t>(64 * 1024, SIGSTKSZ);
  auto* state = new (std::nothrow) State;
  if (state == nullptr) return;
  state->stack = new (std::nothrow) char[size];
  stack_t ss{};
  ss.ss_sp = state->stack;
  ss.ss_size = size;
  if (state->stack == nullptr || sigaltstack(&ss, &state->previous) != 0) {
    delete[] state->stack;
    delete state;
    return;
  }
  state_ = state;
}

ThreadCrashStack::~ThreadCrashStack() {
  if (state_ == nullptr) return;
  // Put back what the thread had before (a sanitizer runtime may have given
  // it a stack of its own), or no alternate stack at all.
  stack_t previous = state_->previous;
  previous.ss_flags &= SS_DISABLE;
  if (sigaltstack(&previous, nullptr) != 0) {
    // Still in use (only possible while the handler runs on it): leaking the
    // buffer is better than pulling the stack from under the handler.
    delete state_;
    return;
  }
  delete[] state_->stack;
  delete state_;
}
#endif

bool install_exit_hook(ExitHook hook) {
  g_exit_hook.store(hook);
#ifdef _WIN32
  // This C runtime has no quick_exit, so there is nothing to hook there.
  static const bool registered = std::atexit(on_exit) == 0;
#else
  static const bool registered =
      std::atexit(on_exit) == 0 && std::at_quick_exit(on_quick_exit) == 0;
#endif
  return registered;
}

void write_stderr_raw(const char* data, std::size_t size) {
#ifdef _WIN32
  _write(2, data, static_cast<unsigned>(size));
#else
  while (size > 0) {
    ssize_t n = ::write(2, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
#endif
}

}  // namespace platform
