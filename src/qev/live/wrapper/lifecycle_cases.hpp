#pragma once

namespace qev::live::wrapper::lifecycle::tests {

void epoch_roundtrip_recent();
void epoch_to_instant_future_epoch_returns_now();

}  // namespace qev::live::wrapper::lifecycle::tests
