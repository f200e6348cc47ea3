// The live wrapper's hand-over from one run to the next, kept as one small
// JSON file ("wrapper-state.json") that is read exactly once.
//
// write_atomic() goes through a temporary sibling and a rename, so a reader
// never sees a half-written file under the final name and an earlier state
// survives a failed write. load_and_delete() removes the file once it could
// read it, parsed or not, so a state is applied once and a corrupt file does
// not come back on every run (unless the removal itself fails); a file it
// cannot read at all stays.
//
// Nothing here throws but std::bad_alloc or reads the environment: the
// caller names the directory. Process-wide state: on POSIX, a wait for the
// state file's lock is bounded by the real-time signal SIGRTMAX-1, whose
// do-nothing handler the first call that has to wait installs, as the
// spool's does (see spool.hpp); a call that finds the lock free takes it
// without the signal. A program that handles that signal itself keeps its
// handler; while another writer or reader holds the lock, write_atomic()
// then fails at once (std::errc::not_supported) and load_and_delete() hands
// nothing out, leaving the file where it is. With the lock free both work as
// usual.
//
// Example:
//   namespace ws = qev::common::wrapper_state;
//   const std::filesystem::path file = base / "wrapper-state.json";
//   if (auto written = ws::write_atomic(file, {"uuid", 1, 1714000000}); !written)
//     std::cerr << qev::diagnostic(written.error()) << '\n';
//   // The state, read once: the file is gone after it.
//   std::optional<ws::WrapperHandoffState> state = ws::load_and_delete(file);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qev/common/read_error.hpp"

namespace qev::common::wrapper_state {

struct WrapperHandoffState {
  std::string session_uuid;
  std::uint32_t gen = 0;
  std::int64_t last_fresh_launch_epoch = 0;  // whole seconds since 1970, UTC

  friend bool operator==(const WrapperHandoffState&, const WrapperHandoffState&) = default;
};

// WrapperHandoffState { session_uuid: "abc", gen: 42, last_fresh_launch_epoch: 1714000000 }
std::string diagnostic(const WrapperHandoffState& state);

// The file's text: pretty-printed with two-space indentation, members in
// declared order, no trailing newline. Cannot fail: a session_uuid that is
// not valid UTF-8 has each invalid byte written as U+FFFD.
std::string to_json(const WrapperHandoffState& state);

// Read as every stored record is (see types.hpp): members in any order, a
// member outside the record skipped, a repeated member rejected. All three
// members are required, "gen" an integer from 0 to 4294967295,
// "last_fresh_launch_epoch" an integer in the signed 64-bit range; anything
// else is an error, never a state with defaults filled in.
[[nodiscard]] std::expected<WrapperHandoffState, ReadError> parse_state(std::string_view text);

// The sibling write_atomic() writes first: the file name's extension replaced
// by "json.tmp" ("wrapper-state.json" -> "wrapper-state.json.tmp", "a.txt" ->
// "a.json.tmp"), or ".json.tmp" appended to a name without one ("state" ->
// "state.json.tmp"). A dot that starts the name does not begin an extension.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// The most a state file may hold for load_and_delete() to read it; a real
// one is about a hundred bytes.
inline constexpr std::size_t STATE_FILE_MAX_BYTES = std::size_t{1024} * 1024;

// How long write_atomic() waits for other writers of the same file.
inline constexpr int WRITER_WAIT_MS = 5000;

// Replaces the file at `path` with `state`. Writers of one file take turns on
// a lock file beside it (`path` + ".lock", never removed; readers take it
// too, see load_and_delete()), held from staging
// to the rename, so concurrent writers never publish each other's
// half-written file, and a leftover of a writer that died is cleared away. Returns the first I/O
// error unchanged, without cleaning up: a failed call may leave the temporary sibling behind,
// never a half-written file at `path`. Nothing is retried, except on Windows the rename over a
// file that a reader holds open, which is tried again for up to about a second. The last step,
// making the rename durable, can fail after the rename itself: the call then reports the error with
// the new state already under `path`, but perhaps not surviving a power cut. A reader finds the old
// complete state or the new complete one in every case.
//
// The temporary sibling is created afresh (an entry already at its name,
// such as a leftover or a planted link, is removed, never written through), a writer that waited
// WRITER_WAIT_MS for its turn gives up with std::errc::timed_out, its content is flushed to the
// disk before the rename, and the rename is made durable after it, so after success the new state
// survives a power cut and before it the old one does. A link at `path` itself is replaced, not
// followed.
[[nodiscard]] std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                                const WrapperHandoffState& state);

// The state stored at `path`, or nothing, removing the file. Never reports
// an error. Only a regular file of at most STATE_FILE_MAX_BYTES is read
// (links followed); anything else there counts as unreadable and is left in
// place, and so is a file that is not valid UTF-8. A link at `path` is
// removed as a link. A file that fails to be read (an I/O error, no access)
// stays, so its state is not lost but handed out by a later call.
//
// Each state is handed to one caller: readers take turns with each other
// and with write_atomic() on the writers' lock file (`path` + ".lock",
// created when absent), read and remove the file while holding it, and
// make the removal durable (the directory synced; on Windows flushed where
// the file system offers that, as NTFS does) before they
// return the state, so neither a concurrent caller nor a power cut after
// the return hands the same state out again. A caller that cannot take the
// lock within WRITER_WAIT_MS, or at all, gets nothing and leaves the state
// for a later call. A removal that fails, or whose directory sync fails, is
// ignored: the state is still returned, and the file may stay (or, after a
// power cut, come back), so a later call may hand the same state out again.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);

}  // namespace qev::common::wrapper_state
