// How case checks print values and what their failure messages say.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "selfcheck/harness/check.hpp"
#include "selfcheck/harness/escape.hpp"

namespace showcase {

// Stands for a type with its own diagnostic() beside it. The harness header is included before
// this namespace, so show() can reach that function only by argument-dependent lookup; moved to
// another namespace, it would no longer be found.
enum class Perch { kLive, kPsyche };

std::string diagnostic(const Perch& perch) {
  return perch == Perch::kLive ? "Live" : "Psyche";
}

// Has no diagnostic(), so show() falls back to the enumerator's number: kOne prints as "1".
enum class Plain { kZero, kOne };

// Offers nothing to print with. show() must still compile for it and yield "<unprintable>", so
// that a check can compare values of such a type.
struct Opaque {};

}  // namespace showcase

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// Both strings are finished before a test body starts: show() and quote() run while the parameter
// lists are built, and the body only compares.
struct Shown {
  std::string actual;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to label a parameter. Without it
// the struct would be dumped as raw bytes.
void PrintTo(const Shown& shown, std::ostream* os) {
  *os << shown.expected;
}

class HarnessShow : public testing::TestWithParam<Shown> {};

TEST_P(HarnessShow, Formats) {
  EXPECT_EQ(GetParam().actual, GetParam().expected);
}

// Up to a minute, one unit with a fraction is used, so 60s stays "60s"; above that the value is
// split, 61500ms into 1m and 1.5s, 3723s into 1h, 2m and 3s. The minimum is the edge case: its
// magnitude does not fit in signed 64 bits, so plain negation would overflow.
INSTANTIATE_TEST_SUITE_P(
    HarnessDurations, HarnessShow,
    testing::Values(
        Shown{qev::harness::show(0s), "0s"}, Shown{qev::harness::show(12ns), "12ns"},
        Shown{qev::harness::show(1500ns), "1.5us"}, Shown{qev::harness::show(250ms), "250ms"},
        Shown{qev::harness::show(1500us), "1.5ms"}, Shown{qev::harness::show(1500ms), "1.5s"},
        Shown{qev::harness::show(60s), "60s"}, Shown{qev::harness::show(61500ms), "1m 1.5s"},
        Shown{qev::harness::show(15min), "15m"}, Shown{qev::harness::show(90min), "1h 30m"},
        Shown{qev::harness::show(3723s), "1h 2m 3s"}, Shown{qev::harness::show(-2s), "-2s"},
        Shown{qev::harness::show(std::chrono::duration<double>(0.25)), "250ms"},
        Shown{qev::harness::show_duration(std::chrono::nanoseconds::min()),
              "-2562047h 47m 16.854775808s"}));

// Valid UTF-8 passes through, while bytes that are not part of it are escaped one by one; ED A0 80
// encodes a surrogate, which UTF-8 forbids, so it gives three escapes. Input holding \0 needs the
// sv suffix, since a plain literal would end there. A null pointer prints without quotes, which
// sets it apart from the text "nullptr".
INSTANTIATE_TEST_SUITE_P(
    HarnessTexts, HarnessShow,
    testing::Values(
        Shown{qev::harness::show(std::string("plain")), R"("plain")"},
        Shown{qev::harness::quote("q\"b\\s\nn\tt\rr\0z"sv), R"("q\"b\\s\nn\tt\rr\0z")"},
        Shown{qev::harness::quote("\x01\x1f\x7f"sv), R"("\x01\x1f\x7f")"},
        Shown{qev::harness::quote("caf\xC3\xA9 \xE2\x82\xAC"), "\"caf\xC3\xA9 \xE2\x82\xAC\""},
        Shown{qev::harness::quote("bad \xFF \xC3 \xED\xA0\x80"), R"("bad \xff \xc3 \xed\xa0\x80")"},
        Shown{qev::harness::quote("\a\b\f\v"sv), R"("\a\b\f\v")"},
        Shown{qev::harness::show("literal"), R"("literal")"},
        Shown{qev::harness::show(static_cast<const char*>(nullptr)), "nullptr"},
        Shown{qev::harness::show('x'), R"("x")"},
        Shown{qev::harness::show(std::filesystem::path("a/b c")), R"("a/b c")"}));

// Where JSON's escapes part from quote()'s: \u00NN for \0 \a \v and other
// control bytes, DEL as it is, and U+FFFD for a byte that is not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    HarnessJsonEscapes, HarnessShow,
    testing::Values(
        Shown{qev::harness::detail::json_escape("q\"b\\s\nn\tt\rr\b\f"), R"(q\"b\\s\nn\tt\rr\b\f)"},
        Shown{qev::harness::detail::json_escape("\0\a\v\x1f\x7f"sv), R"(\u0000\u0007\u000b\u001f)"
                                                                     "\x7f"},
        Shown{qev::harness::detail::json_escape("caf\xC3\xA9 bad \xFF"),
              "caf\xC3\xA9 bad \xEF\xBF\xBD"}));

// Containers, pairs and optionals format their elements by the same rules, so strings inside them
// stay quoted and a map reads as a list of pairs. An unsigned char counts as a number, unlike
// char.
INSTANTIATE_TEST_SUITE_P(
    HarnessValues, HarnessShow,
    testing::Values(
        Shown{qev::harness::show(42), "42"}, Shown{qev::harness::show(-7L), "-7"},
        Shown{qev::harness::show(static_cast<unsigned char>(200)), "200"},
        Shown{qev::harness::show(true), "true"}, Shown{qev::harness::show(2.5), "2.5"},
        Shown{qev::harness::show(std::optional<int>(3)), "Some(3)"},
        Shown{qev::harness::show(std::optional<std::string>()), "None"},
        Shown{qev::harness::show(std::nullopt), "None"},
        Shown{qev::harness::show(std::vector<std::string>{"a", "b"}), R"(["a", "b"])"},
        Shown{qev::harness::show(std::vector<int>{}), "[]"},
        Shown{qev::harness::show(std::vector<std::optional<int>>{1, std::nullopt}),
              "[Some(1), None]"},
        Shown{qev::harness::show(std::pair<std::string, int>("a", 1)), R"(("a", 1))"},
        Shown{qev::harness::show(std::map<std::string, int>{{"k", 2}}), R"([("k", 2)])"},
        Shown{qev::harness::show(std::tuple<>()), "()"},
        Shown{qev::harness::show(showcase::Perch::kPsyche), "Psyche"},
        Shown{qev::harness::show(std::vector{showcase::Perch::kLive}), "[Live]"},
        Shown{qev::harness::show(showcase::Plain::kOne), "1"},
        Shown{qev::harness::show(std::make_error_code(std::errc::invalid_argument)), "generic:22"},
        Shown{qev::harness::show(showcase::Opaque{}), "<unprintable>"}));

// The message a check fails with, or "passed".
template <class F>
std::string failure_of(F&& check) {
  try {
    // A failed check leaves by throwing CaseFailure. Another exception type is not caught here and
    // reaches GoogleTest, which fails the test instead of comparing a message.
    check();
  } catch (const qev::harness::CaseFailure& failure) {
    return failure.what();
  }
  return "passed";
}

TEST(HarnessCheck, FailureMessages) {
  const std::string left = "left";
  const std::vector<int> sizes{1, 2};
  struct Row {
    std::string actual;
    std::string expected;
  };
  // Each check runs while this array is initialised. Text passed to a check replaces the "check
  // failed" headline, but the left and right lines remain. The -1 and UINT_MAX row needs a
  // comparison by value: with plain ==, -1 converts to 4294967295 and the two would be equal.
  const Row rows[] = {
      {failure_of([] { CASE_CHECK(1 + 1 == 3); }), "check failed: 1 + 1 == 3"},
      {failure_of([] { CASE_CHECK(false, "own text ", 42, " and ", 2s); }), "own text 42 and 2s"},
      {failure_of([&] { CASE_CHECK_EQ(left, std::string("right")); }),
       "check failed: left == std::string(\"right\")\n  left: \"left\"\n right: \"right\""},
      {failure_of([] { CASE_CHECK_EQ(3, 4, "counts differ for ", "alice"); }),
       "counts differ for alice\n  left: 3\n right: 4"},
      {failure_of([] { CASE_CHECK_EQ(showcase::Perch::kLive, showcase::Perch::kPsyche); }),
       "check failed: showcase::Perch::kLive == showcase::Perch::kPsyche\n  left: Live\n right: "
       "Psyche"},
      {failure_of([] { CASE_CHECK_EQ(-1, UINT_MAX); }),
       "check failed: -1 == UINT_MAX\n  left: -1\n right: 4294967295"},
      {failure_of([&] { CASE_CHECK_EQ(sizes.size(), 2); }), "passed"},
      {failure_of([] { CASE_CHECK(true, "never shown"); }), "passed"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected);
}

// The error is a string, so the failure message shows it in quotes.
std::expected<std::string, std::string> make_text(bool ok) {
  if (ok) return "made";
  return std::unexpected("no room");
}

// Covers a result without a value and an error_code as the error. CASE_MUST reports the code's
// message text, whereas show() prints category and number, as in "generic:22".
std::expected<void, std::error_code> do_step(bool ok) {
  if (ok) return {};
  return std::unexpected(std::make_error_code(std::errc::permission_denied));
}

TEST(HarnessCheck, MustYieldsValueOrFailsWithError) {
  std::string value;
  // CASE_MUST is used as an expression here: it yields the contained string on success and throws
  // before the assignment on failure.
  EXPECT_EQ(failure_of([&] { value = CASE_MUST(make_text(true)); }), "passed");
  EXPECT_EQ(value, "made");
  EXPECT_EQ(failure_of([] { CASE_MUST(make_text(false)); }),
            "make_text(false) failed: \"no room\"");
  EXPECT_EQ(failure_of([] { CASE_MUST(do_step(true)); }), "passed");
  EXPECT_EQ(failure_of([] { CASE_MUST(do_step(false)); }),
            "do_step(false) failed: Permission denied");

  // A named result is copied from, not moved from.
  const auto named = make_text(true);
  std::string copy;
  EXPECT_EQ(failure_of([&] { copy = CASE_MUST(named); }), "passed");
  EXPECT_EQ(copy, "made");
  EXPECT_EQ(*named, "made");
}

}  // namespace
