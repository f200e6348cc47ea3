// Running a piece of work on a thread of its own with a stack of a chosen
// size, for code that must be shown to stay within a small stack (a Windows
// thread gets 1 MiB unless it asks for more) wherever it runs.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <system_error>

namespace qev::platform {

// Runs `task` on a new thread whose stack is `stack_bytes` bytes and waits
// until it returns. A size below the system's minimum for a thread is raised
// to that minimum; the system may also round it up to whole pages.
//
// An exception that escapes `task` is caught on that thread and thrown again
// from this call, on the calling thread, as the same exception object. The
// error value is only for a thread that could not be started, in which case
// `task` never ran. Overflowing the stack is not caught: it ends the process
// as it would on any thread (SIGSEGV, or exception 0xC00000FD on Windows).
[[nodiscard]] std::expected<void, std::error_code> run_with_stack_size(
    std::size_t stack_bytes, const std::function<void()>& task);

}  // namespace qev::platform
