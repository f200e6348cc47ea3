#include "qev/zib/poll.hpp"

#include "qev/platform/internal/env.hpp"

namespace qev::zib::poll {

std::vector<std::string> rewrite_argv(std::string_view agent_id, bool live, bool psyche) {
  std::vector<std::string> argv{"poll", std::string(agent_id), "listen"};
  if (psyche) {
    argv.emplace_back("--psyche");
  } else if (live) {
    argv.emplace_back("--live");
  }
  return argv;
}

bool is_handoff_child() {
  const auto value = platform::get_env(common::handoff::HANDOFF_CHILD_ENV);
  return value && !value->empty();
}

}  // namespace qev::zib::poll
