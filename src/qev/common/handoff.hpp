// The pieces of the plugin hand-over that other modules rely on: finding the
// plugin's install path in the installed-plugins manifest, telling whether two
// executable paths name the same file, and the names of the environment
// variables that mark a process started through the hand-over or under the
// live wrapper. These names are defined here and nowhere else; the live
// wrapper and the poll command take them from this header.
//
// Nothing here throws, reads the environment or touches shared state; the
// variable names are only named here.
//
// Example:
//   const auto manifest = nlohmann::ordered_json::parse(
//       R"({"plugins": {"qev@plimbo": [{"installPath": "/opt/qev"}]}})");
//   std::optional<std::string> path = qev::common::handoff::extract_install_path(manifest);
//   // *path == "/opt/qev"
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qev::common::handoff {

// Marks a process started as the child of a hand-over. The poll command reads
// it (zib::poll::is_handoff_child) so that a child never hands off again.
inline constexpr std::string_view HANDOFF_CHILD_ENV = "ZIB_HANDOFF_CHILD";

// Marks a process started by the live wrapper: the wrapper sets it on its
// children and the poll command reads it.
inline constexpr std::string_view UNDER_WRAPPER_ENV = "ZIB_UNDER_WRAPPER";

// The manifest key of our plugin: plugin name "@" marketplace name.
inline constexpr std::string_view PLUGIN_KEY = "qev@plimbo";

// The "installPath" of the first install record of PLUGIN_KEY in a parsed
// installed-plugins manifest, unchanged (not trimmed, not normalised, not
// checked to exist). Nothing when the manifest has any other shape: no
// "plugins" object, no entry for the key, an entry that is not a non-empty
// array, or a first record that is not an object with a string
// "installPath". Later records are never consulted, even when the first one
// is unusable: the first record is the installation the host runs.
std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest);

// Whether `a` and `b` name the same file. Paths that are equal component by
// component (repeated separators, a trailing separator and "." components
// other than a leading one do not count) are the same without touching the
// file system, so two spellings of a path that does not exist compare equal.
// Otherwise both are resolved to canonical absolute form (links followed),
// which needs both to exist; any failure to resolve gives false. Never throws.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace qev::common::handoff
