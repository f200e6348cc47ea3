#include "platform/crash.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace platform {
namespace {

std::atomic<CrashHook> g_hook{nullptr};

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
