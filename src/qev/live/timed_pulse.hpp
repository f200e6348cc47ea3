// A timed pulse carries a reminder text, its body, to an agent. This header
// says where the body comes from (command-line words, a message file or
// standard input, in that order of preference) and recognises a body that an
// MSYS-style shell has already rewritten: such shells turn an argument that
// starts with "/" into a Windows path, so the slash command "/jep-plan-phase
// 19" arrives as "C:/Program Files/Git/jep-plan-phase 19".
//
// Nothing here throws but std::bad_alloc or reads the environment; reading
// the body may read the process's standard input, bounded as said below.
//
// Example:
//   const std::vector<std::string> words = {"check", "the", "build"};
//   auto body = qev::live::timed_pulse::resolve_body(words, std::nullopt);  // "check the build"
//   if (!body) std::cerr << body.error() << '\n';  // TIMED-PULSE-INVALID: ...
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace qev::live::timed_pulse {

// The longest body taken from a message file or standard input. Beyond it
// the read fails (the file is not read at all; standard input is read no
// further), so an endless or huge input ends in an error, not in exhausted
// memory.
inline constexpr std::size_t MESSAGE_BODY_MAX_BYTES = std::size_t{16} * 1024 * 1024;

// Every message this module gives for people begins with this.
inline constexpr std::string_view INVALID_PREFIX = "TIMED-PULSE-INVALID: ";

// A body that could not be resolved; `message` is shown to the user as it is.
struct InvalidBody {
  std::string message;
};

// The message itself; operator<< writes the same text.
std::string diagnostic(const InvalidBody& error);
std::ostream& operator<<(std::ostream& out, const InvalidBody& error);

// Whether `text` looks like the product of MSYS path conversion. Leading
// Unicode white space is skipped. A drive-rooted text ("X:/...") is mangled
// when the rest starts with "Program Files/Git/" (case-sensitive) or contains
// "jep-", "/qev:" or "/claude" in any ASCII case: a real Windows path the user
// meant rarely names our slash commands. Otherwise a text is mangled when it
// starts with one of MSYS's virtual roots: "/usr/", "/mingw64/", "/mingw32/",
// "/c/" or "/d/" (lower case only). A drive-rooted text never matches the
// virtual roots.
bool is_msys_mangled(std::string_view text);

// The body of a timed pulse:
//   1. the words joined by single blanks, as they are, unless the joined text
//      is blank;
//   2. else, when `message_file` is given, that file's text without its
//      trailing line breaks (CR and LF); an unreadable file (including one
//      that is not UTF-8) or one that holds nothing else is an error, and
//      standard input is then never read;
//   3. else standard input read to its end, treated the same way.
// Error messages name the file exactly as given and carry the system's own
// description of a read failure. Only a regular file is read as a message
// file: a directory, FIFO or device there is a read error, reported without
// waiting on it. An input longer than MESSAGE_BODY_MAX_BYTES is a read error
// that names the limit.
[[nodiscard]] std::expected<std::string, InvalidBody> resolve_body(
    std::span<const std::string> words, std::optional<std::string_view> message_file);

}  // namespace qev::live::timed_pulse
