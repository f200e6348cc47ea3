#pragma once

namespace qev::common::quazo::tests {

void frame_message_matches_hook_sentinel_format();
void new_returns_notfound_when_quazo_missing();

}  // namespace qev::common::quazo::tests
