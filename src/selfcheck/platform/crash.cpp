#include "selfcheck/platform/crash.hpp"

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

namespace qev::selfcheck::platform {
namespace {

std::atomic<CrashHook> g_hook{nullptr};
std::atomic<ExitHook> g_exit_hook{nullptr};
std::atomic<StopHook> g_stop_hook{nullptr};
static_assert(std::atomic<StopHook>::is_always_lock_free);

void on_exit() {
  if (ExitHook hook = g_exit_hook.load()) hook(ExitKind::kExit);
}

#ifndef _WIN32
void on_quick_exit() {
  if (ExitHook hook = g_exit_hook.load()) hook(ExitKind::kQuickExit);
}
#endif

#ifdef _WIN32
// Structured exceptions that end the process, with the signal the hook is
// given for each: the harness speaks in POSIX signals everywhere.
struct FatalException {
  DWORD code;
  const char* name;
  int signal_number;
};
constexpr FatalException kFatalExceptions[] = {
    {EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION", SIGSEGV},
    {EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW", SIGSEGV},
    {EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR", SIGSEGV},
    {EXCEPTION_GUARD_PAGE, "EXCEPTION_GUARD_PAGE", SIGSEGV},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED", SIGSEGV},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "EXCEPTION_DATATYPE_MISALIGNMENT", SIGSEGV},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION", SIGILL},
    {EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION", SIGILL},
    {EXCEPTION_BREAKPOINT, "EXCEPTION_BREAKPOINT", SIGILL},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO", SIGFPE},
    {EXCEPTION_INT_OVERFLOW, "EXCEPTION_INT_OVERFLOW", SIGFPE},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "EXCEPTION_FLT_DIVIDE_BY_ZERO", SIGFPE},
    {EXCEPTION_FLT_INVALID_OPERATION, "EXCEPTION_FLT_INVALID_OPERATION", SIGFPE},
    {EXCEPTION_FLT_OVERFLOW, "EXCEPTION_FLT_OVERFLOW", SIGFPE},
    {EXCEPTION_FLT_UNDERFLOW, "EXCEPTION_FLT_UNDERFLOW", SIGFPE},
    {EXCEPTION_FLT_INEXACT_RESULT, "EXCEPTION_FLT_INEXACT_RESULT", SIGFPE},
    {EXCEPTION_FLT_DENORMAL_OPERAND, "EXCEPTION_FLT_DENORMAL_OPERAND", SIGFPE},
    {EXCEPTION_FLT_STACK_CHECK, "EXCEPTION_FLT_STACK_CHECK", SIGFPE},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "EXCEPTION_NONCONTINUABLE_EXCEPTION", SIGABRT},
    {EXCEPTION_INVALID_DISPOSITION, "EXCEPTION_INVALID_DISPOSITION", SIGABRT},
};

// Set by the first thread that reports; a second faulting thread must
// neither report again nor let the default handling end the process first.
std::atomic<bool> g_reporting{false};

void write_text(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  write_stderr_raw(text, length);
}

// Writes the report for exception `code` and ends the process with the code
// as its exit status. Ending here, rather than going on to the default
// handling, keeps a console program from showing an error dialog (or, under
// Wine, starting the debugger) and waiting for someone to close it.
[[noreturn]] void report_and_end(DWORD code) {
  const FatalException* known = nullptr;
  for (const FatalException& e : kFatalExceptions) {
    if (e.code == code) known = &e;
  }
  char hex[] = "0x00000000";
  for (int i = 0; i < 8; ++i) hex[9 - i] = "0123456789ABCDEF"[(code >> (4 * i)) & 0xF];
  write_text("\nunhandled structured exception ");
  write_text(known != nullptr ? known->name : "(unnamed)");
  write_text(" (");
  write_text(hex);
  write_text(")");
  if (CrashHook hook = g_hook.exchange(nullptr)) {
    hook(known != nullptr ? known->signal_number : SIGSEGV);
  } else {
    write_text("\n");
  }
  TerminateProcess(GetCurrentProcess(), code);
  for (;;) Sleep(INFINITE);
}

// The report is written by a thread of its own, started when the hook is
// installed: a thread that overflowed its stack has too little left to walk
// the handler search or to format anything, and may only signal and wait.
std::atomic<DWORD> g_pending_code{0};
HANDLE g_report_event = nullptr;
bool g_reporter_ready = false;

DWORD WINAPI reporter_thread(void*) {
  WaitForSingleObject(g_report_event, INFINITE);
  report_and_end(g_pending_code.load());
}

[[noreturn]] void on_fatal_exception(DWORD code) {
  if (g_reporting.exchange(true)) {
    // Another thread is reporting and will end the process.
    for (;;) Sleep(INFINITE);
  }
  if (!g_reporter_ready) report_and_end(code);
  g_pending_code.store(code);
  SetEvent(g_report_event);
  // The reporter ends the process; should it never get to run, end it here
  // without a report rather than hang.
  Sleep(30'000);
  TerminateProcess(GetCurrentProcess(), code);
  for (;;) Sleep(INFINITE);
}

// A stack overflow is caught first, before the search for a handler, which
// walks every frame of the overflowed stack. Nothing in this program recovers
// from one. Every other exception goes on to the frames' handlers.
LONG WINAPI on_vectored_exception(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW)
    on_fatal_exception(EXCEPTION_STACK_OVERFLOW);
  return EXCEPTION_CONTINUE_SEARCH;
}

// An exception no frame handled: the process is about to die of it.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  on_fatal_exception(info->ExceptionRecord->ExceptionCode);
}

// abort() reaches us as the C runtime's SIGABRT, not as an exception.
void on_signal(int signal_number) {
  if (!g_reporting.exchange(true)) {
    if (CrashHook hook = g_hook.exchange(nullptr)) hook(signal_number);
  } else {
    for (;;) Sleep(INFINITE);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// The status a process ended by Ctrl-C gets (STATUS_CONTROL_C_EXIT, which
// not every header set defines).
constexpr UINT kControlCExit = 0xC000013AU;

// Runs on a thread of its own for each console event. The first stop runs
// the hook and ends the process with the status Ctrl-C gives by default; a
// later one while it runs, and any event not asked for, go on to the
// default handling, which ends the process.
BOOL WINAPI on_console_event(DWORD event) {
  const char* cause = event == CTRL_C_EVENT       ? "Ctrl-C"
                      : event == CTRL_BREAK_EVENT ? "Ctrl-Break"
                      : event == CTRL_CLOSE_EVENT ? "the console's closing"
                                                  : nullptr;
  if (cause == nullptr) return FALSE;
  StopHook hook = g_stop_hook.exchange(nullptr);
  if (hook == nullptr) return FALSE;
  hook(cause);
  TerminateProcess(GetCurrentProcess(), kControlCExit);
  for (;;) Sleep(INFINITE);
}
#else
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void on_signal(int signal_number) {
  // Only the first crashing thread reports; the others go straight to the
  // default action.
  if (CrashHook hook = g_hook.exchange(nullptr)) hook(signal_number);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal_number, &dfl, nullptr);
  raise(signal_number);
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

// The first stop runs the hook; then, as for any later one (the hook is
// taken once), the signal's default action ends the process. Both stop
// signals are blocked while the handler runs, so a second one on this
// thread waits for the hook.
void on_stop_signal(int signal_number) {
  if (StopHook hook = g_stop_hook.exchange(nullptr))
    hook(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
  struct sigaction dfl {};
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
  if (!g_reporter_ready) {
    g_report_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A small stack of its own is all the reporter needs.
    HANDLE reporter = g_report_event == nullptr
                          ? nullptr
                          : CreateThread(nullptr, 256 * 1024, reporter_thread, nullptr,
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (reporter != nullptr) {
      CloseHandle(reporter);
      g_reporter_ready = true;
    }
    AddVectoredExceptionHandler(1, on_vectored_exception);
  }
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
    struct sigaction action {};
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
  const std::size_t size = std::max<std::size_t>(std::size_t{64} * 1024, SIGSTKSZ);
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

void install_stop_hook(StopHook hook) {
  g_stop_hook.store(hook);
#ifdef _WIN32
  static const bool registered = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  (void)registered;
#else
  for (int signal_number : kStopSignals) {
    // A signal the process was started ignoring (as a shell starts a
    // background job, for SIGINT) stays ignored.
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int blocked : kStopSignals) sigaddset(&action.sa_mask, blocked);
    sigaction(signal_number, &action, nullptr);
  }
#endif
}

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

std::string_view exception_name([[maybe_unused]] std::uint32_t code) noexcept {
#ifdef _WIN32
  for (const FatalException& e : kFatalExceptions) {
    if (e.code == code) return e.name;
  }
#endif
  return {};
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

}  // namespace qev::selfcheck::platform
