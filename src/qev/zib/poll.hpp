// The poll command's listener for an agent runs as `poll <agent> listen`,
// with at most one mode flag. This header rebuilds that argument list for a
// restart and tells whether this process is the child of a hand-over.
//
// Nothing here throws but std::bad_alloc. Environment: is_handoff_child()
// reads ZIB_HANDOFF_CHILD through the library's environment lock.
//
// Example:
//   std::vector<std::string> argv = qev::zib::poll::rewrite_argv("bob", true, false);
//   // argv == {"poll", "bob", "listen", "--live"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qev/common/handoff.hpp"
#include "qev/live/wrapper/wrapper.hpp"

namespace qev::zib::poll {

// The contracts with the live wrapper have one definition each: the variable
// the wrapper sets on the processes it starts is
// common::handoff::UNDER_WRAPPER_ENV, and the exit status that asks it to
// defer is live::wrapper::POLL_EXIT_DEFER.

// The value a process starting a hand-over child gives HANDOFF_CHILD_ENV.
inline constexpr std::string_view HANDOFF_CHILD_VALUE = "1";

// "poll", `agent_id` unchanged, "listen", then "--psyche" when `psyche` is
// set, else "--live" when `live` is set. The psyche mode wins when both are
// set. Nothing else from the current run is carried over: a restart must not
// repeat one-time flags such as "--setup". The executable's own path is not
// part of the list.
std::vector<std::string> rewrite_argv(std::string_view agent_id, bool live, bool psyche);

// Whether this process was started as a hand-over child: HANDOFF_CHILD_ENV
// is set to a non-empty value. Absent, empty, or not valid Unicode means no.
// Empty counts as unset because that is how a shell clears a variable for one
// command (`ZIB_HANDOFF_CHILD= zib ...`); any other value says yes, so a
// child never hands off again whatever marker its parent chose.
bool is_handoff_child();

}  // namespace qev::zib::poll
