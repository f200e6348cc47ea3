#include "qev/common/id_validate_cases.hpp"

#include <string>
#include <string_view>

#include "qev/common/id_validate.hpp"
#include "selfcheck/harness/check.hpp"

namespace qev::common::id_validate::tests {
namespace {

using namespace std::string_view_literals;

// The identifier as a double-quoted literal, with backslash, double quote,
// line feed and NUL escaped.
std::string escaped_literal(std::string_view id) {
  std::string out = "\"";
  for (char c : id) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

void accepts_reasonable_ids() {
  for (std::string_view id : {"alpha"sv, "alpha-1"sv, "a_b_c"sv, "A1"sv, "quintark"sv, "X-Y-Z-9"sv})
    CASE_CHECK(validate_id(id).has_value(), id, " should pass");
}

void rejects_hostile_ids() {
  static constexpr std::string_view kHostile[] = {
      ""sv,    "../x"sv, "a/b"sv,  "a\\b"sv, "a b"sv, "a;b"sv,  "a|b"sv,  "a&b"sv,
      "a$b"sv, "a`b"sv,  "a\"b"sv, "a'b"sv,  "a.b"sv, "a\nb"sv, "a\0b"sv,
  };
  for (std::string_view id : kHostile)
    CASE_CHECK(!validate_id(id).has_value(), escaped_literal(id), " should fail");
  CASE_CHECK(!validate_id(std::string(65, 'x')).has_value(), "65 chars should fail");
}

}  // namespace qev::common::id_validate::tests
