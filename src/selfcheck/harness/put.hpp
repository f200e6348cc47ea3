// Output that ignores the stream's formatting state.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

namespace qev::harness::detail {

// Writes `text` byte for byte. Cases share std::cout and std::cerr with the
// harness and may leave any flags, width, fill or locale on them; unformatted
// output is the one kind none of that changes. Numbers are turned into text
// beforehand with std::to_string and friends, which ignore locales too.
inline void put(std::ostream& os, std::string_view text) {
  os.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The pieces joined into one text. Also sidesteps "literal" + std::string
// temporaries, whose inlined insert-at-front g++ 12 flags with a false
// -Wrestrict at -O2 and above.
inline std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out += piece;
  return out;
}

}  // namespace qev::harness::detail
