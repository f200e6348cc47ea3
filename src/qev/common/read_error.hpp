// The error of the stored records' readers (the agent info record, the
// wrapper handoff state).
#pragma once

#include <string>

namespace qev::common::json_record {

// Why a record did not read. Callers only tell success from failure; the
// message is for people.
struct ReadError {
  std::string message;
};

std::string diagnostic(const ReadError& error);

}  // namespace qev::common::json_record
