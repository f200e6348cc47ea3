// Whether the live wrapper fires an echo pulse into an idle agent session.
//
// The idle hook leaves an empty ".more-done" sentinel in the psyche
// companion's directory; the echo fires only once that sentinel has existed
// for at least a window. Age counts from the file's creation, so it starts
// again only when the file is deleted and created anew.
//
// Nothing here reports an error or touches the sentinel: every file-system
// failure becomes an outcome, and the caller supplies the full sentinel path.
// Nothing here throws but std::bad_alloc or reads the environment.
//
// Example:
//   namespace echo_fire = qev::live::wrapper::echo_fire;
//   const auto window = echo_fire::ECHO_COMMUNE_WINDOW;
//   const auto decision = echo_fire::fire_decision(base / ".more-done", window);
//   std::cout << echo_fire::diagnostic(decision) << '\n';
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "qev/common/duration.hpp"
#include "qev/platform/clock.hpp"

namespace qev::live::wrapper::echo_fire {

// The idle window the live wrapper passes to the decision: 15 minutes.
inline constexpr common::Duration ECHO_COMMUNE_WINDOW =
    common::Duration::from_secs(std::uint64_t{15} * 60);

// Floor of the short-pulse clamp: a pulse shorter than this is raised to it.
inline constexpr common::Duration SHORT_PULSE_FLOOR = common::Duration::from_secs(60);

// Fire the echo now.
struct Fire {
  friend bool operator==(const Fire&, const Fire&) = default;
};
// No sentinel is present.
struct SkipNoSentinel {
  friend bool operator==(const SkipNoSentinel&, const SkipNoSentinel&) = default;
};
// A sentinel is present but younger than the window; `remaining` is the
// window minus its age, greater than zero and at most the window.
struct SkipSentinelFresh {
  common::Duration remaining;
  friend bool operator==(const SkipSentinelFresh&, const SkipSentinelFresh&) = default;
};

using EchoFireDecision = std::variant<Fire, SkipNoSentinel, SkipSentinelFresh>;

// "Fire", "SkipNoSentinel", or "SkipSentinelFresh { remaining: 14m 59.5s }".
std::string diagnostic(const EchoFireDecision& decision);

// now - created; a creation time after `now` (the wall clock was set back)
// gives 2^64-1 seconds, so such a sentinel counts as older than any window.
common::Duration age_at(platform::WallClock::time_point created,
                        platform::WallClock::time_point now);

// The sentinel's age from its creation time (links followed) to the current
// wall-clock time, or nothing when its metadata cannot be read.
std::optional<common::Duration> sentinel_age(const std::filesystem::path& sentinel);

// The decision for a sentinel known to exist and to have the given age: Fire
// once the age reaches the window (equality fires, so a zero window always
// fires), else SkipSentinelFresh with what is left of the window.
EchoFireDecision decision_for_age(common::Duration age, common::Duration window);

// Existence test first, then the age in a second read: a sentinel that
// vanishes between the two reads gives Fire, an absent one SkipNoSentinel.
EchoFireDecision fire_decision(const std::filesystem::path& sentinel, common::Duration window);

// fire_decision() gives Fire.
bool should_fire(const std::filesystem::path& sentinel, common::Duration window);

}  // namespace qev::live::wrapper::echo_fire
