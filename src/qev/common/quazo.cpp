#include "qev/common/quazo.hpp"

#include "qev/common/zibery.hpp"
#include "qev/platform/internal/path.hpp"

namespace qev::common::quazo {
namespace {

namespace fs = std::filesystem;

// The path as people read it in a message.
std::string display(const fs::path& p) {
  return platform::path_to_display(p);
}

}  // namespace

std::string diagnostic(const IoError& error) {
  return error.message + " (" + error.code.message() + ")";
}

std::ostream& operator<<(std::ostream& out, const IoError& error) {
  return out << diagnostic(error);
}

std::expected<QuazoClient, IoError> QuazoClient::create() {
  fs::path exe = zibery::bin_dir() / QUAZO_EXE;
  std::error_code ec;
  // A status we cannot read (no access to the directory, say) means we could
  // not find the program either; it is reported the same way.
  if (fs::exists(fs::status(exe, ec))) return QuazoClient(std::move(exe));
  return std::unexpected(IoError{std::make_error_code(std::errc::no_such_file_or_directory),
                                 "quazo.exe not found at " + display(exe)});
}

std::string frame_message(std::string_view sender, std::string_view body) {
  std::string frame = "--- [INCOMING] message from ";
  frame.reserve(frame.size() + sender.size() + 5 + body.size());
  frame += sender;
  frame += " ---\n";
  frame += body;
  return frame;
}

}  // namespace qev::common::quazo
