#include "qev/common/types.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qev/platform/internal/env.hpp"
#include "selfcheck/case_guards.hpp"

namespace {

using qev::common::types::InfoJson;
using qev::common::types::parse_info_json;
using qev::common::types::PerchState;
using qev::common::types::PidValue;
using qev::common::types::to_json;

// A valid record with six members; `tail` goes right before the closing brace.
std::string record(std::string_view pid = "1", std::string_view tail = "") {
  return std::string(R"({"zib_id":"alpha","started":"s","mode":"m","pid":)") + std::string(pid) +
         R"(,"session_id":"sid","state":"live")" + std::string(tail) + "}";
}

const std::string kWritten = record();  // what record() reads back and writes as

TEST(InfoJson, ReadingFollowsTheRecordRulesExactly) {
  struct Row {
    std::string text;
    std::optional<std::string> written;  // nullopt: the read must fail
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Row rows[] = {
      {record(), kWritten},
      {record("42"), record("42")},
      {record(R"("42")"), record(R"("42")")},
      {record(R"("")"), record(R"("")")},
      {record("4294967295"), record("4294967295")},
      {record("-0"), record("0")},
      {record("-1"), std::nullopt},
      {record("4294967296"), std::nullopt},
      {record("18446744073709551616"), std::nullopt},
      {record("42.0"), std::nullopt},
      {record("1e2"), std::nullopt},
      {record("null"), std::nullopt},
      {record("true"), std::nullopt},
      {record("[42]"), std::nullopt},
      {record("{}"), std::nullopt},
      // Perch names are exact and lowercase.
      {R"({"zib_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"capsule"})",
       R"({"zib_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"capsule"})"},
      {R"({"zib_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"Capsule"})",
       std::nullopt},
      {R"({"zib_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"LIVE"})",
       std::nullopt},
      {R"({"zib_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":2})",
       std::nullopt},
      // Optional members: null is absent, present ones keep their place.
      {record("1", R"(,"parent_pid":null)"), kWritten},
      {record("1", R"(,"agent_id":null,"parent_id":null)"), kWritten},
      {record("1", R"(,"agent_id":"g","parent_id":"p","parent_pid":7)"),
       record("1", R"(,"parent_pid":7,"parent_id":"p","agent_id":"g")")},
      {record("1", R"(,"parent_pid":"7")"), std::nullopt},
      {record("1", R"(,"parent_pid":-1)"), std::nullopt},
      {record("1", R"(,"parent_pid":4294967296)"), std::nullopt},
      {record("1", R"(,"parent_id":5)"), std::nullopt},
      // Unknown members are parsed and skipped, however deep.
      {record("1", R"(,"extra":[1,{"a":2}])"), kWritten},
      {record("1", R"(,"extra":{"a":1,"a":2})"), kWritten},
      {record("1", ",\"extra\":" + deep), kWritten},
      {record("1", R"(,"extra":[1,)"), std::nullopt},
      // Any key twice fails, known or not.
      {record("1", R"(,"mode":"m")"), std::nullopt},
      {record("1", R"(,"x":1,"x":1)"), std::nullopt},
      {record("1", R"(,"parent_pid":null,"parent_pid":null)"), std::nullopt},
      // Required members must be there and must not be null.
      {R"({"zib_id":"a","started":"s","mode":"m","pid":1,"state":"live"})", std::nullopt},
      {R"({"zib_id":null,"started":"s","mode":"m","pid":1,"session_id":"","state":"live"})",
       std::nullopt},
      {"{}", std::nullopt},
      // Only JSON white space around the object.
      {record() + "\n", kWritten},
      {" \t\r\n" + record() + " \t\r\n", kWritten},
      {record() + "x", std::nullopt},
      {record() + "{}", std::nullopt},
      {record() + std::string(1, '\0'), std::nullopt},
      {record() + std::string(1, '\0') + "junk", std::nullopt},
      {"\xEF\xBB\xBF" + record(), std::nullopt},
      {"\f" + record(), std::nullopt},
      {record() + "/* c */", std::nullopt},
      // Not an object at all.
      {"", std::nullopt},
      {"[]", std::nullopt},
      {R"("text")", std::nullopt},
      {"42", std::nullopt},
      // Strings: escapes decoded, raw control characters and bad UTF-8 refused.
      {R"({"zib_id":"\u00e9\n","started":"s","mode":"m","pid":1,"session_id":"sid","state":"live"})",
       "{\"zib_id\":\"\xC3\xA9\\n\",\"started\":\"s\",\"mode\":\"m\",\"pid\":1,\"session_id\":"
       "\"sid\",\"state\":\"live\"}"},
      {"{\"zib_id\":\"a\tb\",\"started\":\"s\",\"mode\":\"m\",\"pid\":1,\"session_id\":\"\","
       "\"state\":\"live\"}",
       std::nullopt},
      {"{\"zib_id\":\"\xFF\",\"started\":\"s\",\"mode\":\"m\",\"pid\":1,\"session_id\":\"\","
       "\"state\":\"live\"}",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.size() > 300 ? row.text.substr(0, 300) + "..." : row.text);
    auto read = parse_info_json(row.text);
    ASSERT_EQ(read.has_value(), row.written.has_value())
        << (read ? to_json(*read) : read.error().message);
    if (read) {
      EXPECT_EQ(to_json(*read), *row.written);
    }
  }
}

TEST(InfoJson, PidKeepsItsForm) {
  EXPECT_EQ(parse_info_json(record("42"))->pid, PidValue::Number(42));
  EXPECT_EQ(parse_info_json(record(R"("42")"))->pid, PidValue::Text("42"));
  EXPECT_EQ(diagnostic(PidValue::Number(42)), "Number(42)");
  EXPECT_EQ(diagnostic(PidValue::Text("42")), R"(Text("42"))");
}

TEST(InfoJson, ConstructorWritesSixMembersInOrder) {
  const InfoJson info("alpha", "test", 1, "sess-uuid-1", PerchState::Live, std::nullopt);
  const std::string json = to_json(info);
  EXPECT_EQ(json, R"({"zib_id":"alpha","started":")" + info.started +
                      R"(","mode":"test","pid":1,"session_id":"sess-uuid-1","state":"live"})");
  EXPECT_FALSE(info.parent_id || info.agent_id);

  const InfoJson with_parent("alpha", "test", 1, "s", PerchState::Live, 7);
  EXPECT_TRUE(to_json(with_parent).ends_with(R"(,"state":"live","parent_pid":7})"));
}

TEST(InfoJson, WritesTheDocumentedExampleExactly) {
  InfoJson info;
  info.zib_id = "alpha";
  info.started = "1970-01-01T00:00:00+00:00";
  info.mode = "test";
  info.pid = PidValue::Number(1);
  info.session_id = "sess-uuid-1";
  info.state = PerchState::Live;
  EXPECT_EQ(to_json(info),
            R"({"zib_id":"alpha","started":"1970-01-01T00:00:00+00:00","mode":"test","pid":1,)"
            R"("session_id":"sess-uuid-1","state":"live"})");
  info.parent_pid = 7;
  info.parent_id = "p";
  EXPECT_TRUE(to_json(info).ends_with(R"(,"state":"live","parent_pid":7,"parent_id":"p"})"));
}

TEST(InfoJson, EscapesControlCharactersAndKeepsOtherTextRaw) {
  InfoJson info("a", "m", 1, "", PerchState::Live, std::nullopt);
  info.zib_id = std::string("\x01\b\t\n\f\r\x1f\"\\/\x7f\xC3\xA9\xF0\x9F\x98\x80", 17);
  const std::string json = to_json(info);
  EXPECT_TRUE(json.starts_with(
      "{\"zib_id\":\"\\u0001\\b\\t\\n\\f\\r\\u001f\\\"\\\\/\x7f\xC3\xA9\xF0\x9F\x98\x80\","))
      << json;
  EXPECT_EQ(parse_info_json(json)->zib_id, info.zib_id);
}

TEST(InfoJson, WritingTextThatIsNotUtf8ReplacesTheBadBytes) {
  InfoJson info(
      "a\xFF"
      "b",
      "m", 1, "\xC3", PerchState::Live, std::nullopt);
  std::string json;
  ASSERT_NO_THROW(json = to_json(info));
  auto back = parse_info_json(json);
  ASSERT_TRUE(back) << json;
  EXPECT_EQ(back->zib_id,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(back->session_id, "\xEF\xBF\xBD");
}

TEST(PerchState, StoredAndShownNames) {
  const std::pair<PerchState, std::string_view> perches[] = {
      {PerchState::Listener, "listener"}, {PerchState::Capsule, "capsule"},
      {PerchState::Live, "live"},         {PerchState::Psyche, "psyche"},
      {PerchState::Spine, "spine"},       {PerchState::Touch, "touch"},
      {PerchState::Working, "working"},
  };
  for (auto [state, stored] : perches) {
    EXPECT_EQ(qev::common::types::stored_name(state), stored);
    EXPECT_EQ(qev::common::types::perch_state_from_stored(stored), state);
    std::string shown(stored);
    shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
    EXPECT_EQ(diagnostic(state), shown);
    EXPECT_FALSE(qev::common::types::perch_state_from_stored(shown));
  }
  EXPECT_EQ(qev::common::types::perch_state_from_stored("x").error().message,
            R"(unknown perch "x", expected one of "listener" "capsule" "live" "psyche" "spine")"
            R"( "touch" "working")");
}

TEST(StartedStamp, FormatsTheLocalTimeWithALabelFromTheOffset) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  const std::pair<std::int64_t, std::string_view> offsets[] = {
      {-25200, "2026-03-14 09:05:07 PDT"}, {-28800, "2026-03-14 09:05:07 PST"},
      {0, "2026-03-14 09:05:07 PT"},       {3600, "2026-03-14 09:05:07 PT"},
      {-25199, "2026-03-14 09:05:07 PT"},  {-36000, "2026-03-14 09:05:07 PT"},
  };
  for (auto [offset, stamp] : offsets)
    EXPECT_EQ(qev::common::types::format_started_stamp(tm, offset), stamp) << offset;
}

// The zone abbreviations here are deliberately not PDT/PST: the label must
// come from the offset alone.
TEST(StartedStamp, TakesTheOffsetFromTheLocalTimeZone) {
  std::lock_guard lock(qev::case_guards::ENV_LOCK);
  qev::case_guards::EnvSnapshot env(std::vector<std::string_view>{"TZ"});
  const std::pair<const char*, std::string_view> zones[] = {
      {"ABC7", " PDT"}, {"ABC8", " PST"}, {"UTC0", " PT"}, {"ABC-1", " PT"}, {"ABC-5:30", " PT"},
  };
  for (auto [zone, label] : zones) {
    ASSERT_TRUE(qev::platform::set_env("TZ", zone));
    const std::string stamp = qev::common::types::started_stamp();
    EXPECT_TRUE(stamp.ends_with(label)) << zone << ": " << stamp;
    ASSERT_EQ(stamp.size(), 19 + label.size()) << stamp;
    for (std::size_t i = 0; i < 19; ++i) {
      const bool digit = std::string_view("0123456789").find(stamp[i]) != std::string_view::npos;
      EXPECT_EQ(digit, i != 4 && i != 7 && i != 10 && i != 13 && i != 16) << stamp;
    }
  }
}

}  // namespace
