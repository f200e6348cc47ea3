#include "qev/common/wrapper_state.hpp"

#include <array>
#include <chrono>

#include "qev/common/internal/file_text.hpp"
#include "qev/common/internal/json_record.hpp"
#include "qev/platform/internal/dir_sync.hpp"
#include "qev/platform/internal/directory_entry.hpp"
#include "qev/platform/internal/file_lock.hpp"
#include "qev/platform/internal/staged_file.hpp"

namespace qev::common::wrapper_state {
namespace {

namespace fs = std::filesystem;
using json_record::Field;
using json_record::Json;

constexpr std::array<Field, 3> kFields = {{
    {"session_uuid", true},
    {"gen", true},
    {"last_fresh_launch_epoch", true},
}};

}  // namespace

std::string diagnostic(const WrapperHandoffState& state) {
  return "WrapperHandoffState { session_uuid: " + Json(state.session_uuid).dump() +
         ", gen: " + std::to_string(state.gen) +
         ", last_fresh_launch_epoch: " + std::to_string(state.last_fresh_launch_epoch) + " }";
}

std::string to_json(const WrapperHandoffState& state) {
  Json object = Json::object();
  object["session_uuid"] = state.session_uuid;
  object["gen"] = state.gen;
  object["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
  return json_record::write_pretty(object);
}

std::expected<WrapperHandoffState, ReadError> parse_state(std::string_view text) {
  auto members = json_record::read_record(text, kFields);
  if (!members) return std::unexpected(members.error());
  const json_record::Members& m = *members;
  auto session_uuid = json_record::as_string(*m[0], kFields[0].key);
  if (!session_uuid) return std::unexpected(session_uuid.error());
  auto gen = json_record::as_u32(*m[1], kFields[1].key);
  if (!gen) return std::unexpected(gen.error());
  auto epoch = json_record::as_i64(*m[2], kFields[2].key);
  if (!epoch) return std::unexpected(epoch.error());
  return WrapperHandoffState{std::move(*session_uuid), *gen, *epoch};
}

fs::path temp_path_for(const fs::path& path) {
  // Works on the native form of the name, so no text conversion is involved
  // on any platform.
  using Char = fs::path::value_type;
  fs::path::string_type name = path.filename().native();
  const auto dot = name.rfind(Char('.'));
  if (dot == fs::path::string_type::npos || dot == 0) {
    name += Char('.');
  } else {
    name.erase(dot + 1);
  }
  for (char c : std::string_view("json.tmp")) name += static_cast<Char>(c);
  return path.parent_path() / name;
}

std::expected<void, std::error_code> write_atomic(const fs::path& path,
                                                  const WrapperHandoffState& state) {
  return platform::replace_through_locked_stage(
      temp_path_for(path), path, to_json(state),
      platform::monotonic_now() + std::chrono::milliseconds(WRITER_WAIT_MS));
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
  // Nothing there, nothing to take turns for: no lock file is made beside a
  // state that was never written.
  if (platform::entry_kind(path) == platform::EntryKind::absent) return std::nullopt;
  // Readers take turns with each other and with the writers on the writers'
  // lock, so the read and the removal are one step: two readers never both
  // read a state before either removed it, and a reader never removes a
  // state a writer put there after the read. Without the lock, the state
  // stays for a later call rather than risk being handed out twice.
  auto lock = platform::FileLock::acquire(
      platform::lock_path_for(path),
      platform::monotonic_now() + std::chrono::milliseconds(WRITER_WAIT_MS));
  if (!lock) return std::nullopt;
  auto text = file_text::read_utf8_file(path, STATE_FILE_MAX_BYTES);
  if (!text) return std::nullopt;
  auto state = parse_state(*text);
  // The removal is made durable before the state is handed out, so a power
  // cut after this call cannot bring the consumed state back for a second
  // run to apply. A removal or sync that fails still hands the state out
  // (see the header).
  if (platform::remove_entry(path)) (void)platform::sync_parent_directory(path);
  if (!state) return std::nullopt;
  return std::move(*state);
}

}  // namespace qev::common::wrapper_state
