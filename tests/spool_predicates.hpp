// The names of the predicates a spool error holds, for tests and helper
// programs that compare or print them.
#pragma once

#include <string>

#include "qev/common/spool_error.hpp"

namespace test_support {

// Every predicate that holds, by name, separated by blanks ("" for none), so
// that a failure shows all of them.
inline std::string holding_predicates(const qev::common::spool::SpoolError& error) {
  std::string names;
  const auto add = [&](bool holds, const char* name) {
    if (holds) names += std::string(names.empty() ? "" : " ") + name;
  };
  add(error.is_busy(), "busy");
  add(error.is_rejected_id(), "rejected_id");
  add(error.is_rejected_sender(), "rejected_sender");
  add(error.is_invalid_base(), "invalid_base");
  add(error.is_unwritable_base(), "unwritable_base");
  add(error.is_disk_full(), "disk_full");
  add(error.is_out_of_handles(), "out_of_handles");
  add(error.is_corrupt(), "corrupt");
  add(error.outcome_unknown(), "outcome_unknown");
  return names;
}

}  // namespace test_support
