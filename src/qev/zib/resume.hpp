// Worker agents of the resume command. A worker's identifier is a non-empty
// prefix, the marker "-w" and a worker number of ASCII digits running to the
// end ("foo-w1", "bar-w42", "agent-w007"). The prefix may itself hold "-w";
// only the last marker counts.
// Pure: nothing here throws, reads the environment or keeps state.
//
// Example:
//   const bool worker = qev::zib::resume::is_worker_perch("bob-w2");  // true
#pragma once

#include <string_view>

namespace qev::zib::resume {

// Whether `agent_id` names a worker, from its text alone. Case-sensitive
// ("-W1" is no marker); only the digits 0 to 9 count.
bool is_worker_perch(std::string_view agent_id);

}  // namespace qev::zib::resume
