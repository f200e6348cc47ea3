// The system's handle on the terminal multiplexer the agents run in. The
// multiplexer is an outside program, "quazo.exe" in the suite's bin
// directory; this module only finds it, and frames the text in which one
// agent's message is shown to another.
//
// Throws: common::FatalError from QuazoClient::create() when the suite home
// cannot be determined or created. Environment: the suite home's variables
// (see zibery.hpp).
//
// Example:
//   auto quazo = qev::common::quazo::QuazoClient::create();
//   if (!quazo) std::cerr << quazo.error() << '\n';  // quazo.exe not found at ... (...)
//   std::string shown = qev::common::quazo::frame_message("alice", "hello");
#pragma once

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

namespace qev::common::quazo {

// The executable's file name, looked for in common::zibery::bin_dir().
inline constexpr std::string_view QUAZO_EXE = "quazo.exe";

// An I/O error: its kind (compare `code` with a std::errc) and a message for
// people.
struct IoError {
  std::error_code code;
  std::string message;
};

// "<message> (<code's message>)"; operator<< writes the same text.
std::string diagnostic(const IoError& error);
std::ostream& operator<<(std::ostream& out, const IoError& error);

class QuazoClient {
 public:
  // Finds H/bin/quazo.exe (H the suite home). Any kind of entry counts as
  // long as its metadata can be read with links followed; nothing else is
  // searched (no PATH, no current directory). When it is missing the error
  // has kind not-found (std::errc::no_such_file_or_directory) and the message
  // "quazo.exe not found at <probed path>". Resolving the bin directory
  // creates the home and bin directories on the way and raises their fatal
  // failures (common::FatalError) unchanged.
  [[nodiscard]] static std::expected<QuazoClient, IoError> create();

  // The full path of the executable, as found.
  const std::filesystem::path& exe() const { return exe_; }

 private:
  explicit QuazoClient(std::filesystem::path exe) : exe_(std::move(exe)) {}

  std::filesystem::path exe_;
};

// "--- [INCOMING] message from <sender> ---\n<body>": both texts copied byte
// for byte, nothing escaped, no carriage return, nothing after the body.
std::string frame_message(std::string_view sender, std::string_view body);

}  // namespace qev::common::quazo
