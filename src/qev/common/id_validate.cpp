#include "qev/common/id_validate.hpp"

#include <algorithm>

#include "qev/platform/internal/quoted.hpp"

namespace qev::common::id_validate {
namespace {

constexpr bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::expected<void, Rejected> validate_id(std::string_view id) {
  // Every allowed character is ASCII, so checking bytes is the same as
  // checking Unicode scalar values: any byte of a multi-byte sequence rejects.
  if (id.empty() || id.size() > MAX_ID_LENGTH || !std::ranges::all_of(id, allowed))
    return std::unexpected(Rejected{std::string(id)});
  return {};
}

std::string diagnostic(const Rejected& rejected) {
  return "invalid agent identifier " + platform::quoted_text(rejected.id);
}

std::ostream& operator<<(std::ostream& out, const Rejected& rejected) {
  return out << diagnostic(rejected);
}

}  // namespace qev::common::id_validate
