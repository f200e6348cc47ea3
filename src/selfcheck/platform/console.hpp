// The process's standard output and error as a user sees them: whether each
// is a terminal, whether that terminal shows ANSI escape sequences, and (on
// Windows) a console that shows the program's UTF-8 text as UTF-8.
#pragma once

namespace qev::selfcheck::platform {

enum class StdStream { kOut, kErr };

// Where a standard stream goes.
enum class Terminal {
  kNone,       // a file, a pipe or anything else that is not a terminal
  kEscapes,    // a terminal that shows ANSI escape sequences (colour)
  kNoEscapes,  // a terminal that would print escape sequences as text
};

// Sets up the console for the life of the object. On Windows, where the
// console shows bytes in its own output code page, std::cout and std::cerr
// write to a console as UTF-16 (WriteConsoleW), so the program's UTF-8 text
// shows as written whatever the code page; the console's output code page is
// also switched to UTF-8 (65001) for raw writes that bypass the streams; and
// virtual-terminal processing is turned on for each console handle, so
// escape sequences show as colour. All is put back on destruction (the
// streams' buffers too, so write nothing to them from other threads then).
// A redirect to a file or a pipe is left alone: it receives the UTF-8 bytes
// unchanged. On POSIX nothing changes; a terminal is a tty.
//
// Create at most one at a time, on the main thread, around the program's
// output. A process ended without unwinding (a crash, std::_Exit) leaves the
// console in UTF-8 mode.
class ConsoleSession {
 public:
  ConsoleSession();
  // Not trivial on Windows, where it restores the console.
  // NOLINTNEXTLINE(performance-trivially-destructible)
  ~ConsoleSession();

  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  Terminal terminal(StdStream stream) const { return stream == StdStream::kOut ? out_ : err_; }

 private:
  Terminal out_ = Terminal::kNone;
  Terminal err_ = Terminal::kNone;
  // Windows only: what to restore. A mode or code page of 0 was not changed.
  [[maybe_unused]] unsigned long out_mode_ = 0;
  [[maybe_unused]] unsigned long err_mode_ = 0;
  [[maybe_unused]] unsigned output_code_page_ = 0;
};

// The console's output code page: 65001 is UTF-8. Zero on POSIX, and on
// Windows for a process without a console.
unsigned console_output_code_page();

}  // namespace qev::selfcheck::platform
