// Any text at all goes to the handoff state reader. Two properties are
// checked: nothing crashes or trips a sanitizer, and a text that reads as a
// state writes back to text that reads as the same state, which it then
// writes identically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qev/common/wrapper_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = qev::common::wrapper_state::parse_state(text);
  if (!state) return 0;
  const std::string written = qev::common::wrapper_state::to_json(*state);
  auto again = qev::common::wrapper_state::parse_state(written);
  if (!again || *again != *state || qev::common::wrapper_state::to_json(*again) != written)
    std::abort();
  return 0;
}
