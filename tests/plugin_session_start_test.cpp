#include "qev/zib/plugin_session_start.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Json = nlohmann::ordered_json;
using qev::zib::plugin_session_start::compute_settings_update;
using qev::zib::plugin_session_start::parse_zib;

struct DriftRow {
  const char* label;
  const char* current;
  // The whole expected result, compact, or nullptr when nothing is expected.
  const char* expected;
};

// Every case corrects to ZIB "/z" and LIVE "/z live".
TEST(SettingsDrift, Table) {
  const DriftRow rows[] = {
      {"match", R"({"env":{"ZIB":"/z","LIVE":"/z live"}})", nullptr},
      {"match with LIVE first", R"({"env":{"LIVE":"/z live","ZIB":"/z"}})", nullptr},
      {"match with extra env members", R"({"a":1,"env":{"X":"1","ZIB":"/z","LIVE":"/z live"}})",
       nullptr},
      {"siblings before and after env",
       R"({"a":1,"env":{"ZIB":"/old","LIVE":"/old live"},"b":[2],"c":{"d":3}})",
       R"({"a":1,"env":{"ZIB":"/z","LIVE":"/z live"},"b":[2],"c":{"d":3}})"},
      {"env null keeps its place", R"({"a":1,"env":null,"b":2})",
       R"({"a":1,"env":{"ZIB":"/z","LIVE":"/z live"},"b":2})"},
      {"env a number", R"({"env":5,"b":2})", R"({"env":{"ZIB":"/z","LIVE":"/z live"},"b":2})"},
      {"env missing is appended last", R"({"b":2,"a":1})",
       R"({"b":2,"a":1,"env":{"ZIB":"/z","LIVE":"/z live"}})"},
      {"empty root", R"({})", R"({"env":{"ZIB":"/z","LIVE":"/z live"}})"},
      {"extra env members are dropped on drift",
       R"({"env":{"X":"1","ZIB":"/old","LIVE":"/z live","Y":2}})",
       R"({"env":{"ZIB":"/z","LIVE":"/z live"}})"},
      {"ZIB right but a number", R"({"env":{"ZIB":5,"LIVE":"/z live"}})",
       R"({"env":{"ZIB":"/z","LIVE":"/z live"}})"},
      {"ZIB right but an array", R"({"env":{"ZIB":["/z"],"LIVE":"/z live"}})",
       R"({"env":{"ZIB":"/z","LIVE":"/z live"}})"},
      {"LIVE missing", R"({"env":{"ZIB":"/z"}})", R"({"env":{"ZIB":"/z","LIVE":"/z live"}})"},
      {"LIVE differs only in case", R"({"env":{"ZIB":"/z","LIVE":"/Z live"}})",
       R"({"env":{"ZIB":"/z","LIVE":"/z live"}})"},
      {"Env key case-sensitive", R"({"Env":{"ZIB":"/z","LIVE":"/z live"}})",
       R"({"Env":{"ZIB":"/z","LIVE":"/z live"},"env":{"ZIB":"/z","LIVE":"/z live"}})"},
      {"root null", "null", nullptr},
      {"root number", "1", nullptr},
      {"root true", "true", nullptr},
  };
  for (const DriftRow& row : rows) {
    const Json current = Json::parse(row.current);
    const Json before = current;
    const auto result = compute_settings_update(current, "/z", "/z live");
    if (row.expected == nullptr) {
      EXPECT_FALSE(result.has_value()) << row.label << ": got " << result->dump();
    } else if (!result) {
      ADD_FAILURE() << row.label << ": no result";
    } else {
      EXPECT_EQ(result->dump(), Json::parse(row.expected).dump()) << row.label;
    }
    EXPECT_EQ(current.dump(), before.dump()) << row.label << ": input modified";
  }
}

TEST(SettingsDrift, ResultIsIndependentOfTheInput) {
  const Json current = Json::parse(R"({"p":{"allow":["A"]},"env":"oops"})");
  auto result = compute_settings_update(current, "/z", "/z live");
  ASSERT_TRUE(result);
  (*result)["p"]["allow"].push_back("B");
  EXPECT_EQ(current.dump(), R"({"p":{"allow":["A"]},"env":"oops"})");
}

TEST(SettingsDrift, PathsAreComparedByteForByte) {
  // Non-ASCII and escapes survive; a path that differs only in a trailing
  // blank is drift.
  const Json current = Json::parse(R"({"env":{"ZIB":"C:\\Üser\\zib.exe","LIVE":"x"}})");
  EXPECT_FALSE(compute_settings_update(current, "C:\\Üser\\zib.exe", "x").has_value());
  EXPECT_TRUE(compute_settings_update(current, "C:\\Üser\\zib.exe ", "x").has_value());
}

struct ZibRow {
  const char* label;
  std::string script;
  std::optional<std::string> expected;
};

TEST(ParseZib, Table) {
  const ZibRow rows[] = {
      {"empty text", "", std::nullopt},
      {"empty value", "export ZIB=\"\"\n", ""},
      {"no final line feed", "export ZIB=\"/a\"", "/a"},
      {"CR LF", "export ZIB=\"/a\"\r\nexport ZIB=\"/b\"\r\n", "/b"},
      {"CR LF inside the value line only", "export ZIB=\"/a\r\n", std::nullopt},
      {"text after the closing quote", "export ZIB=\"/a\" # comment\n", "/a"},
      {"unclosed after a good line", "export ZIB=\"/good\"\nexport ZIB=\"/bad\n", "/good"},
      {"good after an unclosed one", "export ZIB=\"/bad\nexport ZIB=\"/good\"\n", "/good"},
      {"leading blank", " export ZIB=\"/a\"\n", std::nullopt},
      {"other variable", "export ZIB_SESSION_ID=\"abc\"\n", std::nullopt},
      {"LIVE line", "export LIVE=\"/a live\"\n", std::nullopt},
      {"upper-case EXPORT", "EXPORT ZIB=\"/a\"\n", std::nullopt},
      {"no quote", "export ZIB=/a\n", std::nullopt},
      {"prefix only", "export ZIB=\"", std::nullopt},
      {"blank lines around", "\n\nexport ZIB=\"/a b\"\n\n", "/a b"},
      {"lone CR is part of the line", "export ZIB=\"/a\"\rexport ZIB=\"/b\"\n", "/a"},
  };
  for (const ZibRow& row : rows) EXPECT_EQ(parse_zib(row.script), row.expected) << row.label;
}

}  // namespace
