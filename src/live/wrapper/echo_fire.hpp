// Whether the live wrapper fires an echo pulse into an idle agent session.
//
// The idle hook leaves an empty ".more-done" sentinel in the psyche
// companion's directory; the echo fires only once that sentinel has existed
// for at least a window. Age counts from the file's creation, so it starts
// again only when the file is deleted and created anew.
#pragma once

#include "common/duration.hpp"

namespace live::wrapper::echo_fire {

using common::Duration;

// The idle window the live wrapper passes to the decision: 15 minutes.
inline constexpr Duration ECHO_COMMUNE_WINDOW = Duration::from_secs(15 * 60);

// Floor of the short-pulse clamp: a pulse shorter than this is raised to it.
inline constexpr Duration SHORT_PULSE_FLOOR = Duration::from_secs(60);

}  // namespace live::wrapper::echo_fire
