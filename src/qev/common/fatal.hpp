// The one exception type for conditions the library does not continue from
// (a suite home that cannot be determined or created, a clock before 1970).
// Recoverable errors are returned as values instead.
//
// Example:
//   try {
//     std::cout << qev::common::zibery::qev_home() << '\n';
//   } catch (const qev::common::FatalError& e) {
//     // Where none of QEV_HOME, LOCALAPPDATA and USERPROFILE is set:
//     std::cerr << e.what() << '\n';  // LOCALAPPDATA or USERPROFILE must be set on Windows
//   }
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace qev::common {

class FatalError : public std::runtime_error {
 public:
  // `message` is the fixed text; `cause`, when given, is appended as
  // "<message>: <cause description>".
  explicit FatalError(std::string_view message) : std::runtime_error(std::string(message)) {}
  FatalError(std::string_view message, const std::error_code& cause)
      : std::runtime_error(std::string(message) + ": " + cause.message()) {}
};

}  // namespace qev::common
