// Every error value the library returns, and one way to print any of them.
//
//   error                              returned by
//   common::spool::SpoolError          the spool operations (spool.hpp)
//   common::ReadError                  the record readers (types.hpp,
//                                      wrapper_state.hpp)
//   common::quazo::IoError             quazo::QuazoClient::create()
//   common::id_validate::Rejected      id_validate::validate_id()
//   live::timed_pulse::InvalidBody     timed_pulse::resolve_body()
//   std::error_code                    wrapper_state::write_atomic()
//
// For each, qev::diagnostic(error) is one line for people; for all but
// std::error_code, `out << error` writes the same line, and diagnostic(error)
// unqualified finds it too. A SpoolError's predicates (spool_error.hpp) say
// what a caller can do about it. Conditions the library does not continue
// from are thrown instead, as common::FatalError (fatal.hpp).
//
// Example:
//   auto checked = qev::common::id_validate::validate_id("../etc");
//   if (!checked) std::cerr << qev::diagnostic(checked.error()) << '\n';
//   std::cerr << qev::diagnostic(std::make_error_code(std::errc::timed_out)) << '\n';
#pragma once

#include <string>
#include <system_error>

#include "qev/common/id_validate.hpp"
#include "qev/common/quazo.hpp"
#include "qev/common/read_error.hpp"
#include "qev/common/spool_error.hpp"
#include "qev/live/timed_pulse.hpp"

namespace qev::common {

// "<message> (<category> <value>)", e.g. "Connection timed out (generic 110)".
inline std::string diagnostic(const std::error_code& code) {
  return code.message() + " (" + code.category().name() + " " + std::to_string(code.value()) + ")";
}

}  // namespace qev::common

namespace qev {

using common::diagnostic;
using common::id_validate::diagnostic;
using common::quazo::diagnostic;
using common::spool::diagnostic;
using live::timed_pulse::diagnostic;

}  // namespace qev
