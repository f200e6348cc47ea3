#include "qev/zib/hook_idle.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "qev/common/id_validate.hpp"
#include "qev/common/internal/file_text.hpp"
#include "qev/common/types.hpp"
#include "qev/common/zibery.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/staged_file.hpp"

namespace qev::zib::hook_idle {
namespace {

namespace fs = std::filesystem;
using common::types::PerchState;

bool echo_guard_set() {
  // An absent variable, an empty one and one that is not valid Unicode all
  // read as unset.
  auto value = platform::get_env("ZIB_ECHO_COMMUNE");
  return value && !value->empty();
}

bool agent_is_live_in_session(std::string_view agent_id) {
  auto text = common::file_text::read_utf8_file(common::zibery::agent_dir(agent_id) / "info.json",
                                                common::types::INFO_JSON_MAX_BYTES);
  if (!text) return false;
  auto info = common::types::parse_info_json(*text);
  if (!info) return false;
  return info->state == PerchState::Live && !info->session_id.empty();
}

}  // namespace

void run_idle_hook(std::string_view agent_id) {
  if (echo_guard_set()) return;
  if (!common::id_validate::validate_id(agent_id)) return;
  if (!agent_is_live_in_session(agent_id)) return;

  const fs::path psyche_dir = common::zibery::agent_dir(std::string(agent_id) + "-psyche");
  std::error_code ec;
  const fs::file_status ready = fs::status(psyche_dir / "ready", ec);
  if (ec || !fs::exists(ready)) return;

  // Cut in place, not removed and created anew: the sentinel's age counts
  // from its creation. Something planted there that is not a regular file is
  // replaced, never written through. A failure (the directory vanished) is
  // ignored.
  (void)platform::make_empty_file(psyche_dir / ".more-done");
}

}  // namespace qev::zib::hook_idle
