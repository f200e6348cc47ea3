#include "platform/console.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace platform {

#ifdef _WIN32

namespace {

// Older MinGW-w64 headers lack the flag (Windows 10 and later honour it).
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif

HANDLE std_handle(StdStream stream) {
  return GetStdHandle(stream == StdStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// Classifies the handle and turns on escape processing for a console. `saved`
// receives the mode to restore, with the top bit set so that a mode of 0
// still counts as saved; it stays 0 when nothing was changed.
Terminal set_up(StdStream stream, unsigned long& saved) {
  const HANDLE handle = std_handle(stream);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0)
    return Terminal::kNone;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return Terminal::kEscapes;
  if (SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0)
    return Terminal::kNoEscapes;
  saved = mode | 0x80000000UL;
  return Terminal::kEscapes;
}

void restore(StdStream stream, unsigned long saved) {
  if (saved == 0) return;
  SetConsoleMode(std_handle(stream), static_cast<DWORD>(saved & 0x7FFFFFFFUL));
}

}  // namespace

ConsoleSession::ConsoleSession() {
  out_ = set_up(StdStream::kOut, out_mode_);
  err_ = set_up(StdStream::kErr, err_mode_);
  if (out_ == Terminal::kNone && err_ == Terminal::kNone) return;
  const UINT code_page = GetConsoleOutputCP();
  if (code_page != 0 && code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8) != 0)
    output_code_page_ = code_page;
}

ConsoleSession::~ConsoleSession() {
  if (output_code_page_ != 0) SetConsoleOutputCP(output_code_page_);
  restore(StdStream::kErr, err_mode_);
  restore(StdStream::kOut, out_mode_);
}

unsigned console_output_code_page() {
  return GetConsoleOutputCP();
}

#else

ConsoleSession::ConsoleSession()
    : out_(isatty(STDOUT_FILENO) == 1 ? Terminal::kEscapes : Terminal::kNone),
      err_(isatty(STDERR_FILENO) == 1 ? Terminal::kEscapes : Terminal::kNone) {}

ConsoleSession::~ConsoleSession() = default;

unsigned console_output_code_page() {
  return 0;
}

#endif

}  // namespace platform
