#include "qev/common/id_validate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qev::common::id_validate::validate_id;
using namespace std::string_literals;

TEST(IdValidate, AcceptsPlainTokens) {
  for (const std::string& id : {"alpha"s, "-x"s, "x-"s, "_"s, "9"s, "A-z_0"s, std::string(64, 'x')})
    EXPECT_TRUE(validate_id(id).has_value()) << id;
}

TEST(IdValidate, RejectsEverythingElse) {
  const std::string rejected[] = {
      ""s,
      std::string(65, 'x'),
      "."s,
      ".."s,
      "a.b"s,
      "../x"s,
      "a/b"s,
      "a\\b"s,
      "a b"s,
      "a\tb"s,
      "a\nb"s,
      "a\0b"s,
      "x\xC3\xA9"s /* U+00E9 */,
      "\xC3\xA9"s,
      "a:b"s,
      "a~b"s,
      "a%b"s,
      "a*b"s,
      "a?b"s,
      "a<b"s,
      "a>b"s,
      "a\x7F"s,
  };
  for (const std::string& id : rejected) {
    auto result = validate_id(id);
    ASSERT_FALSE(result.has_value()) << qev::common::id_validate::diagnostic({id});
    EXPECT_EQ(result.error().id, id) << "a rejection carries the text unchanged";
  }
}

TEST(IdValidate, DiagnosticEscapesControlCharacters) {
  EXPECT_EQ(qev::common::id_validate::diagnostic({"a\n\"b\""s}),
            "invalid agent identifier \"a\\x0a\\\"b\\\"\"");
}

}  // namespace
