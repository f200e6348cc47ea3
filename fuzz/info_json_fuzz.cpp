// Any text at all goes to the info record reader. Two properties are
// checked: nothing crashes or trips a sanitizer, and a text that reads as a
// record writes back to text that reads as the same record, which it then
// writes identically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qev/common/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = qev::common::types::parse_info_json(text);
  if (!info) return 0;
  const std::string written = qev::common::types::to_json(*info);
  auto again = qev::common::types::parse_info_json(written);
  if (!again || *again != *info || qev::common::types::to_json(*again) != written) std::abort();
  return 0;
}
