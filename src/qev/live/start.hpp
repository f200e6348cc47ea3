// Start-up work of a live agent.
//
// Nothing here throws but std::bad_alloc, reads the environment or touches
// process-wide state; every failure is silent, as each function says.
//
// Example:
//   // Moves base/agent.log to base/logs/agent.log, leaving the source empty.
//   qev::live::start::relocate_log_file(base / "agent.log", base / "logs", "agent.log");
#pragma once

#include <filesystem>
#include <string_view>

namespace qev::live::start {

// Moves the agent's log to `dest_dir`/`file_name` by copying it there and then
// emptying the source in place: the source keeps existing (a writer that
// still holds it open goes on writing into an empty file) at length zero.
//
// Best effort and silent. A missing, unreadable or empty source leaves
// everything as it was and creates nothing. The destination directory is
// created with its parents, and a file already there is replaced.
//
// Whole or nothing: the copy goes to a temporary sibling of the destination,
// is flushed to the disk and only then renamed over the destination, and the
// source is emptied only after that. A copy that fails part-way (a full disk,
// a file-size limit) leaves the previous destination and the source
// untouched; a failed truncation after a good copy leaves the log in both
// places, and so does a failure to make the rename durable (the source is
// emptied only once the complete copy is on the disk under its name). A symbolic link at the
// source's name, or anything there that is not a regular file, is left alone (nothing is copied or
// emptied); a link at the destination's name is replaced, never written through.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view file_name);

}  // namespace qev::live::start
