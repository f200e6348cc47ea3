// Last words on a fatal signal (or an unhandled structured exception on
// Windows).
#pragma once

#include <cstddef>

namespace platform {

// Called from the crash handler. Must only use async-signal-safe work:
// write_stderr_raw and reads of data that was fully built beforehand.
using CrashHook = void (*)(int signal_number);

// Installs `hook` for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. After the
// hook returns, the default action runs (the process dies with the signal).
void install_crash_hook(CrashHook hook);

// Writes bytes to standard error without buffering; async-signal-safe.
void write_stderr_raw(const char* data, std::size_t size);

}  // namespace platform
