// The error of the stored records' readers (the agent info record in
// types.hpp, the wrapper hand-over state in wrapper_state.hpp).
//
// Example:
//   const qev::common::ReadError error{"missing field \"gen\""};
//   std::cerr << error << '\n';  // ReadError(missing field "gen")
#pragma once

#include <ostream>
#include <string>

namespace qev::common {

// Why a record did not read. Callers only tell success from failure; the
// message is for people.
struct ReadError {
  std::string message;
};

// "ReadError(<message>)"; operator<< writes the same text.
std::string diagnostic(const ReadError& error);
std::ostream& operator<<(std::ostream& out, const ReadError& error);

}  // namespace qev::common
