#include "selfcheck/platform/console.hpp"

#ifdef _WIN32
#include <windows.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#else
#include <unistd.h>
#endif

namespace qev::selfcheck::platform {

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

// The length of the longest prefix of `text` that does not end inside a
// UTF-8 sequence; the rest waits for the next write.
std::size_t complete_utf8(std::string_view text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? size - back : size;
  }
  return size;
}

// Standard output or error on a console, written as UTF-16 with
// WriteConsoleW: the console shows the UTF-8 text as written, whatever its
// code page and whatever the C runtime would make of the bytes (Wine's
// converts them from the ANSI code page). Unbuffered; writes from several
// threads are serialised.
class ConsoleBuf : public std::streambuf {
 public:
  explicit ConsoleBuf(HANDLE handle) : handle_(handle) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    const std::lock_guard lock(mu_);
    pending_.append(data, static_cast<std::size_t>(count));
    write_complete();
    return count;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    xsputn(&byte, 1);
    return c;
  }

 private:
  // Call with mu_ held.
  void write_complete() {
    const std::size_t ready = complete_utf8(pending_);
    if (ready == 0) return;
    const int wide_size =
        MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(ready), nullptr, 0);
    if (wide_size > 0) {
      std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(ready), wide.data(),
                          wide_size);
      DWORD written = 0;
      WriteConsoleW(handle_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    }
    pending_.erase(0, ready);
  }

  HANDLE handle_;
  std::mutex mu_;
  std::string pending_;
};

// The stream of `stream`, and its buffer while a session has replaced it.
std::ostream& std_ostream(StdStream stream) {
  return stream == StdStream::kOut ? std::cout : std::cerr;
}

struct Replaced {
  std::unique_ptr<ConsoleBuf> buffer;
  std::streambuf* previous = nullptr;
};
Replaced replaced[2];

void replace_buffer(StdStream stream) {
  Replaced& slot = replaced[stream == StdStream::kOut ? 0 : 1];
  std::ostream& os = std_ostream(stream);
  os.flush();
  slot.buffer = std::make_unique<ConsoleBuf>(std_handle(stream));
  slot.previous = os.rdbuf(slot.buffer.get());
}

void restore_buffer(StdStream stream) {
  Replaced& slot = replaced[stream == StdStream::kOut ? 0 : 1];
  if (!slot.buffer) return;
  std_ostream(stream).rdbuf(slot.previous);
  slot.buffer.reset();
}

}  // namespace

ConsoleSession::ConsoleSession() {
  out_ = set_up(StdStream::kOut, out_mode_);
  err_ = set_up(StdStream::kErr, err_mode_);
  if (out_ == Terminal::kNone && err_ == Terminal::kNone) return;
  if (out_ != Terminal::kNone) replace_buffer(StdStream::kOut);
  if (err_ != Terminal::kNone) replace_buffer(StdStream::kErr);
  // For what bypasses the streams (the crash report's raw writes).
  const UINT code_page = GetConsoleOutputCP();
  if (code_page != 0 && code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8) != 0)
    output_code_page_ = code_page;
}

ConsoleSession::~ConsoleSession() {
  if (output_code_page_ != 0) SetConsoleOutputCP(output_code_page_);
  restore_buffer(StdStream::kErr);
  restore_buffer(StdStream::kOut);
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

}  // namespace qev::selfcheck::platform
