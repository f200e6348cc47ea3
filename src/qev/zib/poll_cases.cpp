#include "qev/zib/poll_cases.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "qev/zib/poll.hpp"
#include "selfcheck/harness/check.hpp"

namespace qev::zib::poll::tests {
namespace {

using Argv = std::vector<std::string>;

bool contains(const Argv& argv, std::string_view word) {
  return std::ranges::find(argv, word) != argv.end();
}

}  // namespace

void argv_rewrite_live_path() {
  CASE_CHECK_EQ(rewrite_argv("quintark", true, false),
                (Argv{"poll", "quintark", "listen", "--live"}));
}

void argv_rewrite_never_includes_setup() {
  for (const auto& [live, psyche] : {std::pair{true, false}, {false, true}, {false, false}}) {
    const Argv argv = rewrite_argv("id", live, psyche);
    CASE_CHECK(!contains(argv, "--setup"), "argv must not contain --setup: ", argv);
  }
}

void argv_rewrite_plain_listener() {
  CASE_CHECK_EQ(rewrite_argv("scratch", false, false), (Argv{"poll", "scratch", "listen"}));
}

void argv_rewrite_psyche_path() {
  CASE_CHECK_EQ(rewrite_argv("quintark-psyche", false, true),
                (Argv{"poll", "quintark-psyche", "listen", "--psyche"}));
}

void argv_rewrite_psyche_wins_when_both_flags_set() {
  const Argv argv = rewrite_argv("weird", true, true);
  CASE_CHECK(contains(argv, "--psyche"));
  CASE_CHECK(!contains(argv, "--live"));
}

// Only asks that reading the variable returns, whatever the environment
// holds; the answer depends on how the run was started.
void is_handoff_child_reads_env_var() {
  [[maybe_unused]] const bool child = is_handoff_child();
}

}  // namespace qev::zib::poll::tests
