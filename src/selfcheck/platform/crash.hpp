// Last words on a fatal signal (or an unhandled structured exception on
// Windows), on a request to stop (SIGTERM, SIGINT, Ctrl-C) and on a call to
// exit or quick_exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qev::selfcheck::platform {

// Called from the crash handler. Must only use async-signal-safe work:
// write_stderr_raw and reads of data that was fully built beforehand.
using CrashHook = void (*)(int signal_number);

// Installs `hook` for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. After the
// hook returns, the default action runs (the process dies with the signal).
// The handler runs on the calling thread's alternate stack, and on that of
// every thread holding a ThreadCrashStack, so that a stack overflow there is
// still reported.
void install_crash_hook(CrashHook hook);

// Gives the calling thread its own stack for the crash handler, for as long as
// the object lives. A thread that overflows its stack can only run the handler
// on a separate one, and that stack is a per-thread setting, so every thread
// that runs foreign code (a case) creates one first and keeps it for its life.
// Never fails: without the stack the handler still runs on anything but an
// overflow.
class ThreadCrashStack {
 public:
  ThreadCrashStack();
  ~ThreadCrashStack();

  ThreadCrashStack(const ThreadCrashStack&) = delete;
  ThreadCrashStack& operator=(const ThreadCrashStack&) = delete;

 private:
  struct State;
  State* state_ = nullptr;  // the platform's bookkeeping; null when nothing was set up
};

// Called when the process is asked to stop: by SIGTERM or SIGINT on POSIX;
// by Ctrl-C, Ctrl-Break or the closing of its console on Windows. `cause`
// names the request ("SIGTERM", "SIGINT", "Ctrl-C", "Ctrl-Break", "the
// console's closing") and lives for the whole process. On POSIX the hook
// runs in the signal handler and must do only async-signal-safe work, as a
// CrashHook; on Windows it runs on a thread the system starts for the event
// while the others go on.
using StopHook = void (*)(std::string_view cause);

// Installs `hook` for those requests. The first request runs the hook; when
// it returns, the process ends as the request ends it by default: POSIX by
// the signal itself (a shell reports 128 + its number), Windows with status
// STATUS_CONTROL_C_EXIT (0xC000013A). A second request while the hook runs
// ends the process at once (on POSIX one that reaches the thread running
// the hook waits for it). A POSIX stop signal the process was started
// ignoring stays ignored. Later calls replace the hook.
void install_stop_hook(StopHook hook);

enum class ExitKind { kExit, kQuickExit };

// Called when any thread ends the process through std::exit or
// std::quick_exit (including returning from main). Runs in an ordinary
// context, but other threads may hold any lock, so it should take none.
using ExitHook = void (*)(ExitKind kind);

// Registers `hook` with std::atexit and std::at_quick_exit. Registration
// cannot be undone; a hook that only matters at times checks a flag of its
// own. Only the first call registers; later calls replace the hook. False
// when the C library refuses the registration.
bool install_exit_hook(ExitHook hook);

// The name of the Windows structured exception `code` as the crash report
// gives it ("EXCEPTION_ACCESS_VIOLATION"), or empty for a code it does not
// name. Always empty on POSIX.
std::string_view exception_name(std::uint32_t code) noexcept;

// Writes bytes to standard error without buffering; async-signal-safe.
void write_stderr_raw(const char* data, std::size_t size);

}  // namespace qev::selfcheck::platform
