// Output that ignores the stream's formatting state.
#pragma once

#include <ostream>
#include <string_view>

namespace harness::detail {

// Writes `text` byte for byte. Cases share std::cout and std::cerr with the
// harness and may leave any flags, width, fill or locale on them; unformatted
// output is the one kind none of that changes. Numbers are turned into text
// beforehand with std::to_string and friends, which ignore locales too.
inline void put(std::ostream& os, std::string_view text) {
  os.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace harness::detail
