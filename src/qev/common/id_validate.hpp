// The agent-identifier check. Identifiers become path components under the
// zibery directory, so only plain tokens pass: 1 to 64 characters, each an
// ASCII letter, an ASCII digit, '-' or '_'. Nothing that could climb out of a
// directory, separate path components or mean something to a shell.
//
// Example:
//   if (auto checked = qev::common::id_validate::validate_id("../etc"); !checked)
//     std::cerr << checked.error() << '\n';  // invalid agent identifier "../etc"
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace qev::common::id_validate {

inline constexpr std::size_t MAX_ID_LENGTH = 64;

// A rejection carries the rejected text, unchanged, so the caller can name it.
struct Rejected {
  std::string id;
};

// Pure: reads no environment, file or global state.
[[nodiscard]] std::expected<void, Rejected> validate_id(std::string_view id);

// "invalid agent identifier \"<id, escaped>\""; operator<< writes the same
// text.
std::string diagnostic(const Rejected& rejected);
std::ostream& operator<<(std::ostream& out, const Rejected& rejected);

}  // namespace qev::common::id_validate
