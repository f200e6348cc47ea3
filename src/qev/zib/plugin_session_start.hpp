// Two pure operations of the plugin's session start: correcting the agent
// settings document when it no longer points at this program, and reading the
// program path an export script exports as ZIB. Neither touches a file, the
// environment or any shared state; reading and writing the document and the
// script is the caller's business.
//
// Example:
//   namespace pss = qev::zib::plugin_session_start;
//   const auto settings = nlohmann::ordered_json::parse(R"({"env": {"ZIB": "/old/zib"}})");
//   auto update = pss::compute_settings_update(settings, "/opt/qev/zib", "zib live");
//   std::optional<std::string> zib = pss::parse_zib("export ZIB=\"/opt/qev/zib\"\n");
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qev::zib::plugin_session_start {

// The corrected settings document, or nothing when `current` needs no change
// or cannot be corrected because it is not a JSON object.
//
// `current` matches when its "env" member is an object whose "ZIB" is the
// string `zib_path` and whose "LIVE" is the string `live_command`; other env
// members and their order play no part. Any other shape is drift, and the
// result is a copy of `current` whose "env" is a new object holding exactly
// "ZIB" then "LIVE". An existing "env" (of any type) is replaced where it
// stands; a missing one is appended last. Every other member keeps its value
// and its place. `current` itself is never modified.
//
// The stack used does not grow with the nesting depth of `current`: a
// document nested a hundred thousand levels deep is corrected on a thread
// with a 1 MiB stack. (Reading such a document into an ordered_json is the
// caller's concern: the library's parser copies, recursively, a member nested
// that deep when a later member joins the same object.)
std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& current,
                                                              std::string_view zib_path,
                                                              std::string_view live_command);

// The path exported by the last line of `script` that begins exactly with
// `export ZIB="` and has a closing double quote after it; the text between
// the quotes, possibly empty. Lines end at a line feed, a carriage return
// right before it belonging to the line break. Lines without a closing quote
// are ignored, as are all lines that begin any other way. Nothing when no
// line qualifies.
std::optional<std::string> parse_zib(std::string_view script);

}  // namespace qev::zib::plugin_session_start
