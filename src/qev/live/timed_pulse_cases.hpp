#pragma once

namespace qev::live::timed_pulse::tests {

void accepts_normal_reminder_text();
void rejects_drive_rooted_with_slash_command_fragment();
void rejects_msys_virtual_roots();
void rejects_program_files_git_prefix();
void resolve_body_prefers_positional_over_file();
void resolve_body_uses_file_when_positional_empty();

}  // namespace qev::live::timed_pulse::tests
