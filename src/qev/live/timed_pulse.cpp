#include "qev/live/timed_pulse.hpp"

#include <filesystem>
#include <system_error>

#include "qev/platform/internal/file_error.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/read.hpp"
#include "qev/platform/internal/utf8.hpp"

namespace qev::live::timed_pulse {
namespace {

namespace fs = std::filesystem;

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at text[pos] and its length in bytes. A byte that starts no
// well-formed sequence stands for itself, one byte long, and is never white
// space (we read it as U+FFFD).
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t pos) {
  const std::size_t length = platform::utf8_sequence_length(text, pos);
  if (length == 0) return {U'\uFFFD', 1};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  char32_t c;
  switch (length) {
    case 1:
      c = byte(0);
      break;
    case 2:
      c = (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
      break;
    case 3:
      c = (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
      break;
    default:
      c = (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
          (byte(3) & 0x3F);
  }
  return {c, length};
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [c, length] = decode(text, pos);
    if (!is_white_space(c)) break;
    pos += length;
  }
  return text.substr(pos);
}

bool is_blank(std::string_view text) {
  return trim_start(text).empty();
}

void strip_trailing_line_breaks(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Text read from a file or a pipe must be UTF-8 to be a body; anything else
// fails the read the way a system error does.
std::expected<std::string, std::error_code> as_utf8(
    std::expected<std::string, std::error_code> read) {
  if (read && !platform::is_valid_utf8(*read))
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return read;
}

// The file's text; a name that is not UTF-8 names no file on Windows.
std::expected<std::string, std::error_code> read_message_file(std::string_view name) {
  const auto path = platform::path_from_utf8(name);
  if (!path) return std::unexpected(path.error());
  return platform::read_file(*path, MESSAGE_BODY_MAX_BYTES);
}

// The system's description of a read failure; the size limit is ours, so
// its text names the limit.
std::string describe(const std::error_code& error) {
  if (error == platform::FileErrc::too_large)
    return "larger than the limit of " + std::to_string(MESSAGE_BODY_MAX_BYTES) + " bytes";
  return error.message();
}

InvalidBody invalid(std::string text) {
  return InvalidBody{std::string(INVALID_PREFIX) + std::move(text)};
}

}  // namespace

std::string diagnostic(const InvalidBody& error) {
  return error.message;
}

std::ostream& operator<<(std::ostream& out, const InvalidBody& error) {
  return out << diagnostic(error);
}

bool is_msys_mangled(std::string_view text) {
  const std::string_view s = trim_start(text);
  if (s.size() < 3) return false;

  if (is_ascii_letter(s[0]) && s[1] == ':' && s[2] == '/') {
    const std::string_view rest = s.substr(3);
    if (rest.starts_with("Program Files/Git/")) return true;
    const std::string lower = ascii_lower(rest);
    for (std::string_view fragment : {"jep-", "/qev:", "/claude"})
      if (lower.find(fragment) != std::string::npos) return true;
  }

  for (std::string_view root : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"})
    if (s.starts_with(root)) return true;
  return false;
}

std::expected<std::string, InvalidBody> resolve_body(std::span<const std::string> words,
                                                     std::optional<std::string_view> message_file) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  if (!is_blank(joined)) return joined;

  if (message_file) {
    auto read = as_utf8(read_message_file(*message_file));
    if (!read) {
      return std::unexpected(invalid("cannot read message file " + std::string(*message_file) +
                                     ": " + describe(read.error())));
    }
    strip_trailing_line_breaks(*read);
    if (read->empty())
      return std::unexpected(invalid("message file " + std::string(*message_file) + " is empty"));
    return std::move(*read);
  }

  auto read = as_utf8(platform::read_standard_input(MESSAGE_BODY_MAX_BYTES));
  if (!read) return std::unexpected(invalid("stdin read failed: " + describe(read.error())));
  strip_trailing_line_breaks(*read);
  if (read->empty()) {
    return std::unexpected(invalid(
        "no message body. Provide positional args, --message-file <path>, or pipe on stdin."));
  }
  return std::move(*read);
}

}  // namespace qev::live::timed_pulse
