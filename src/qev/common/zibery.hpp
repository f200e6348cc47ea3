// Where the suite keeps its per-user state.
//
// The suite home H is the value of QEV_HOME taken verbatim, or else the
// platform default: LOCALAPPDATA/qev, or USERPROFILE/AppData/Local/qev. Below
// it, H/bin holds auxiliary executables and H/zibery holds one directory per
// agent. Every resolver reads the environment afresh and makes sure the
// directory it is responsible for exists before returning ("exists" meaning
// its metadata can be read, links followed; an existing entry of any kind is
// accepted as it is). Resolvers never return an error: a home that cannot be
// determined or created raises common::FatalError with a fixed message.
//
// Environment: QEV_HOME, LOCALAPPDATA, USERPROFILE, read on every call
// through the library's environment lock. Touches no other process-wide
// state.
//
// Example:
//   // With QEV_HOME=/tmp/home, creating /tmp/home/zibery:
//   const auto dir = qev::common::zibery::agent_dir("bob");  // "/tmp/home/zibery/bob"
#pragma once

#include <filesystem>
#include <string_view>

namespace qev::common::zibery {

// The suite home, created with all missing parents when it does not exist.
// Fatal: "Failed to create QEV_HOME directory", "Failed to create qev home
// directory", and those of platform_default. A value that names no path is
// fatal too, with the variable's name; a value read from the environment
// holds no NUL and is read as well-formed UTF-8, so it is never raised, but
// it stays in the error model rather than left to an exception of the
// standard library.
std::filesystem::path qev_home();

// The platform default home, computed without creating anything. Fatal:
// "LOCALAPPDATA or USERPROFILE must be set on Windows" (and, as for
// QEV_HOME, a value that names no path).
std::filesystem::path platform_default();

// qev_home()/bin, created when missing. Fatal: "Failed to create bin dir".
std::filesystem::path bin_dir();

// qev_home()/zibery/<agent_id>. The zibery directory is created when missing
// ("Failed to create zibery directory"); the agent's own directory is neither
// created nor inspected, and the identifier is joined unchanged. An
// identifier that names no path (one holding a NUL, or not well-formed
// UTF-8; every identifier common::id_validate accepts is a path) is fatal:
// "Agent identifier is not a path: a path cannot hold a NUL character" (or
// the encoding's reason), raised before anything is created.
std::filesystem::path agent_dir(std::string_view agent_id);

// Leaves an empty ".has-messages" file in the agent's directory (truncating an
// existing one) to say that messages are waiting, on the disk when it
// returns (its directory is synced when the file is new). Best effort: a missing agent
// directory or a failed write is ignored, and the marker may then be
// missing although the caller is not told. An identifier that is not a valid
// agent identifier is ignored too, so it can never name a path outside the
// zibery directory. Only the fatal failures of agent_dir escape.
void mark_has_messages(std::string_view agent_id);

// mark_has_messages in two steps, for a caller that must meet the fatal
// failures before it changes anything: the marker's path (resolved as
// agent_dir resolves, with its fatal failures, an identifier that is not a
// path among them), then the best-effort write, which reports nothing and
// throws nothing of its own.
std::filesystem::path has_messages_marker(std::string_view agent_id);
void write_marker(const std::filesystem::path& marker);

}  // namespace qev::common::zibery
