// Whether a run's report is coloured, and the colours.
//
// --color always and never settle it. Under auto (the default) the
// environment speaks first, as its conventions ask: NO_COLOR with any
// non-empty value turns colour off; otherwise CLICOLOR_FORCE with a value
// other than empty or "0" turns it on, even into a pipe or a file; otherwise
// a stream is coloured exactly when it is a terminal. NO_COLOR wins over
// CLICOLOR_FORCE when both are set, since turning colour off is the safer
// reading. A terminal that cannot show escape sequences (a Windows console
// without virtual-terminal processing) is never coloured, whatever asked for
// it: the escapes would show as text there.
#pragma once

#include <string_view>

#include "selfcheck/harness/options.hpp"
#include "selfcheck/platform/console.hpp"

namespace qev::harness::detail {

// What the environment says about colour.
struct ColorEnv {
  bool no_color = false;        // NO_COLOR is set and not empty
  bool clicolor_force = false;  // CLICOLOR_FORCE is set, not empty and not "0"
};

// Reads NO_COLOR and CLICOLOR_FORCE (through the environment layer). A value
// that is not valid Unicode counts as set and not empty.
ColorEnv read_color_env();

// Whether output to `sink` is coloured.
bool use_color(ColorChoice choice, selfcheck::platform::Terminal sink, const ColorEnv& env);

// SGR escape sequences: the colours and the reset that ends each coloured
// span.
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kReset = "\x1b[0m";

}  // namespace qev::harness::detail
