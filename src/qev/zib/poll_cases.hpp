#pragma once

namespace qev::zib::poll::tests {

void argv_rewrite_live_path();
void argv_rewrite_never_includes_setup();
void argv_rewrite_plain_listener();
void argv_rewrite_psyche_path();
void argv_rewrite_psyche_wins_when_both_flags_set();
void is_handoff_child_reads_env_var();

}  // namespace qev::zib::poll::tests
