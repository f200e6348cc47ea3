// JSON nested far deeper than any real document, read and corrected on a
// thread whose stack is the 1 MiB a Windows thread gets by default: every
// step must give its usual answer without recursing once per level.
//
// The documents are compared, measured and destroyed without the library's
// recursive operations (copying, operator==, dump), and GoogleTest never
// prints one. They are built by parsing text only where the deep value is
// the last member of every object around it: when a member joins an ordered
// object, the parser's object grows and copies (recursively) the members it
// already holds. Other shapes are assembled by moving values into place.
// Everything runs on the small-stack thread; failures are collected there and
// reported on the test's own thread.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev/common/handoff.hpp"
#include "qev/common/types.hpp"
#include "qev/common/wrapper_state.hpp"
#include "qev/zib/plugin_session_start.hpp"
#include "support/platform/stack_thread.hpp"

namespace {

using DeepJson = nlohmann::ordered_json;

constexpr std::size_t kDeepJsonLevels = 100'000;
constexpr std::size_t kDeepJsonStackBytes = std::size_t{1} << 20;

// `levels` arrays, one inside the other, around `leaf`.
std::string deep_json_arrays(std::size_t levels, std::string_view leaf = "") {
  return std::string(levels, '[') + std::string(leaf) + std::string(levels, ']');
}

// `levels` objects, each the only member "a" of the one around it.
std::string deep_json_objects(std::size_t levels) {
  std::string text;
  text.reserve(levels * 6 + 1);
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  text += '1';
  text.append(levels, '}');
  return text;
}

// An object whose members are moved into place, never copied.
class DeepJsonObject {
 public:
  DeepJsonObject& add(std::string key, DeepJson value) {
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  DeepJson build() {
    DeepJson object = DeepJson::object();
    // Reserved up front: growing would copy the members already there.
    auto& out = static_cast<DeepJson::object_t::Container&>(object.get_ref<DeepJson::object_t&>());
    out.reserve(members_.size());
    for (auto& [key, value] : members_) out.emplace_back(std::move(key), std::move(value));
    members_.clear();
    return object;
  }

 private:
  std::vector<std::pair<std::string, DeepJson>> members_;
};

// Arrays and objects in turn, `levels` in all, built from the bottom up:
// [{"d": <next level>, "s": "t", "e": true}, 0, null]. The member that leads
// deeper comes first in each container, with scalars after it.
DeepJson deep_json_mixed(std::size_t levels) {
  DeepJson value = "leaf";
  for (std::size_t i = 0; i < levels / 2; ++i) {
    DeepJson object =
        DeepJsonObject().add("d", std::move(value)).add("s", "t").add("e", true).build();
    value = DeepJson::array();
    value.push_back(std::move(object));
    value.push_back(0);
    value.push_back(nullptr);
  }
  return value;
}

// Whether `a` and `b` are the same value with object members in the same
// order, compared with a stack of its own.
bool deep_json_same(const DeepJson& a, const DeepJson& b) {
  std::vector<std::pair<const DeepJson*, const DeepJson*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->type() != y->type()) return false;
    if (x->is_object()) {
      if (x->size() != y->size()) return false;
      for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
        if (i.key() != j.key()) return false;
        pending.emplace_back(&i.value(), &j.value());
      }
    } else if (x->is_array()) {
      if (x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (*x != *y) {  // scalars only: no recursion
      return false;
    }
  }
  return true;
}

// Containers from `value` down through first members, the innermost (maybe
// empty) one included.
std::size_t deep_json_depth(const DeepJson& value) {
  std::size_t depth = 0;
  for (const DeepJson* at = &value; at->is_array() || at->is_object(); at = &at->front()) {
    ++depth;
    if (at->empty()) break;
  }
  return depth;
}

// The member `key` of `object`, or null when there is none.
const DeepJson* deep_json_member(const DeepJson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::vector<std::string> deep_json_member_names(const DeepJson& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

std::string deep_json_joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Runs `body` on a thread with kDeepJsonStackBytes of stack; it appends what
// went wrong to the list it is given.
std::vector<std::string> deep_json_on_small_stack(
    const std::function<void(std::vector<std::string>&)>& body) {
  std::vector<std::string> failures;
  auto ran = qev::platform::run_with_stack_size(kDeepJsonStackBytes, [&] { body(failures); });
  if (!ran) failures.push_back("thread not started: " + ran.error().message());
  return failures;
}

TEST(StackThread, RunsTheTaskOnAnotherThreadAndWaitsForIt) {
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, kDeepJsonStackBytes}) {
    std::optional<std::thread::id> ran_on;
    auto ran =
        qev::platform::run_with_stack_size(bytes, [&] { ran_on = std::this_thread::get_id(); });
    ASSERT_TRUE(ran) << bytes << ": " << ran.error().message();
    ASSERT_TRUE(ran_on.has_value()) << bytes;
    EXPECT_NE(*ran_on, std::this_thread::get_id()) << bytes;
  }
}

TEST(StackThread, AnEscapingExceptionIsThrownAgainOnTheCaller) {
  EXPECT_THROW(
      {
        try {
          (void)qev::platform::run_with_stack_size(
              kDeepJsonStackBytes, [] { throw std::runtime_error("from the task"); });
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "from the task");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW((void)qev::platform::run_with_stack_size(kDeepJsonStackBytes, [] { throw 7; }), int);
}

TEST(DeepJson, TheComparisonSeesADifferenceAtTheBottom) {
  const auto failures = deep_json_on_small_stack([](std::vector<std::string>& failed) {
    const DeepJson one = DeepJson::parse(deep_json_arrays(kDeepJsonLevels, "1"));
    const DeepJson two = DeepJson::parse(deep_json_arrays(kDeepJsonLevels, "2"));
    const DeepJson one_again = DeepJson::parse(deep_json_arrays(kDeepJsonLevels, "1"));
    if (deep_json_same(one, two)) failed.push_back("leaves 1 and 2 compared equal");
    if (!deep_json_same(one, one_again)) failed.push_back("equal documents compared unequal");
    if (deep_json_depth(one) != kDeepJsonLevels) failed.push_back("depth miscounted");
  });
  EXPECT_TRUE(failures.empty()) << deep_json_joined(failures);
}

struct DeepSettingsRow {
  const char* label;
  std::function<DeepJson()> current;
  std::function<std::optional<DeepJson>()> expected;  // nullopt: no correction
  const char* deep_member;  // top-level member whose depth is checked, or nullptr
};

TEST(DeepJson, SettingsCorrectionGivesItsAnswerAtAnyDepth) {
  const std::size_t n = kDeepJsonLevels;
  const auto arrays = [n] { return DeepJson::parse(deep_json_arrays(n)); };
  const auto objects = [n] { return DeepJson::parse(deep_json_objects(n)); };
  const auto mixed = [n] { return deep_json_mixed(n); };
  const auto env = [](const char* zib) {
    return DeepJsonObject().add("ZIB", zib).add("LIVE", "/z live").build();
  };
  const auto fresh = [env] { return env("/z"); };
  const auto none = [] { return std::optional<DeepJson>(); };
  const DeepSettingsRow rows[] = {
      {"deep inside env",
       [&] {
         return DeepJsonObject()
             .add("a", 1)
             .add("env", DeepJsonObject().add("X", arrays()).add("ZIB", "/old").build())
             .build();
       },
       [&] { return DeepJsonObject().add("a", 1).add("env", fresh()).build(); }, nullptr},
      {"env holds a deep value",
       [&] { return DeepJsonObject().add("env", objects()).add("b", 2).build(); },
       [&] { return DeepJsonObject().add("env", fresh()).add("b", 2).build(); }, nullptr},
      {"deep sibling before env",
       [&] { return DeepJsonObject().add("deep", mixed()).add("env", env("/old")).build(); },
       [&] { return DeepJsonObject().add("deep", mixed()).add("env", fresh()).build(); }, "deep"},
      {"deep sibling after env",
       [&] { return DeepJsonObject().add("env", nullptr).add("deep", objects()).build(); },
       [&] { return DeepJsonObject().add("env", fresh()).add("deep", objects()).build(); }, "deep"},
      {"deep sibling, env missing",
       [&] {
         return DeepJsonObject().add("deep", arrays()).add("z", DeepJson::parse("[1,{}]")).build();
       },
       [&] {
         return DeepJsonObject()
             .add("deep", arrays())
             .add("z", DeepJson::parse("[1,{}]"))
             .add("env", fresh())
             .build();
       },
       "deep"},
      {"deep array root", arrays, none, nullptr},
      {"match beside a deep sibling",
       [&] { return DeepJsonObject().add("deep", mixed()).add("env", fresh()).build(); }, none,
       nullptr},
      {"match with a deep extra env member",
       [&] {
         return DeepJsonObject()
             .add("env", DeepJsonObject()
                             .add("X", objects())
                             .add("ZIB", "/z")
                             .add("LIVE", "/z live")
                             .build())
             .build();
       },
       none, nullptr},
  };
  for (const DeepSettingsRow& row : rows) {
    const auto failures = deep_json_on_small_stack([&row, n](std::vector<std::string>& failed) {
      const DeepJson current = row.current();
      const auto result =
          qev::zib::plugin_session_start::compute_settings_update(current, "/z", "/z live");
      if (!deep_json_same(current, row.current())) failed.push_back("the input was modified");
      const std::optional<DeepJson> expected = row.expected();
      if (!expected) {
        if (result) failed.push_back("a correction where none was due");
        return;
      }
      if (!result) {
        failed.push_back("no correction");
        return;
      }
      const std::vector<std::string> names = deep_json_member_names(*result);
      if (names != deep_json_member_names(*expected)) {
        std::string got;
        for (const std::string& name : names) got += " " + name;
        failed.push_back("members in the wrong order:" + got);
      }
      const DeepJson* env = deep_json_member(*result, "env");
      if (env == nullptr ||
          deep_json_member_names(*env) != std::vector<std::string>{"ZIB", "LIVE"} ||
          *deep_json_member(*env, "ZIB") != "/z" || *deep_json_member(*env, "LIVE") != "/z live") {
        failed.push_back("env is not {ZIB, LIVE}");
      }
      if (row.deep_member != nullptr) {
        const DeepJson* deep = deep_json_member(*result, row.deep_member);
        if (deep == nullptr || deep_json_depth(*deep) != n)
          failed.push_back(std::string("\"") + row.deep_member + "\" lost depth");
      }
      if (!deep_json_same(*result, *expected))
        failed.push_back("the result differs from the expected document");
    });
    EXPECT_TRUE(failures.empty()) << row.label << ":\n" << deep_json_joined(failures);
  }
}

// The stored records are read by a collector that skips nested values instead
// of building them; the installed-plugins manifest is parsed whole and then
// only looked into.
TEST(DeepJson, RecordsAndManifestsReadAtAnyDepth) {
  const std::string arrays = deep_json_arrays(kDeepJsonLevels);
  const std::string objects = deep_json_objects(kDeepJsonLevels);
  const auto failures = deep_json_on_small_stack([&](std::vector<std::string>& failed) {
    const std::string info_head = R"({"zib_id":"alpha","started":"s","mode":"m",)";
    const std::string info_tail = R"("session_id":"sid","state":"live")";
    if (!qev::common::types::parse_info_json(info_head + R"("pid":1,"extra":)" + objects + "," +
                                             info_tail + "}"))
      failed.push_back("info record with a deep unknown member did not read");
    const auto deep_pid = qev::common::types::parse_info_json(info_head + R"("pid":)" + arrays +
                                                              "," + info_tail + "}");
    if (deep_pid) failed.push_back("info record with a deep pid read");
    if (qev::common::types::parse_info_json(info_head + R"("pid":1,)" + info_tail +
                                            R"(,"agent_id":)" + objects + "}"))
      failed.push_back("info record with a deep agent_id read");
    if (qev::common::types::parse_info_json(arrays))
      failed.push_back("a deep array read as an info record");

    const std::string state_body = R"("session_uuid":"u","gen":1,"last_fresh_launch_epoch":2)";
    if (!qev::common::wrapper_state::parse_state("{" + state_body + R"(,"x":)" + arrays + "}"))
      failed.push_back("state with a deep unknown member did not read");
    if (qev::common::wrapper_state::parse_state(R"({"session_uuid":)" + objects +
                                                R"(,"gen":1,"last_fresh_launch_epoch":2})"))
      failed.push_back("state with a deep session_uuid read");

    const std::string key = std::string(qev::common::handoff::PLUGIN_KEY);
    DeepJson entry = DeepJson::array();
    entry.push_back(
        DeepJsonObject().add("x", DeepJson::parse(objects)).add("installPath", "/p").build());
    entry.push_back(DeepJson::parse(arrays));
    const DeepJson manifest =
        DeepJsonObject()
            .add("other", DeepJson::parse(arrays))
            .add("plugins", DeepJsonObject().add(key, std::move(entry)).build())
            .build();
    if (qev::common::handoff::extract_install_path(manifest) != std::optional<std::string>("/p"))
      failed.push_back("install path not found beside deep values");
    const DeepJson nested_entry =
        DeepJson::parse(R"({"plugins":{")" + key + R"(":)" + arrays + "}}");
    if (qev::common::handoff::extract_install_path(nested_entry).has_value())
      failed.push_back("install path found in a deep array");
  });
  EXPECT_TRUE(failures.empty()) << deep_json_joined(failures);
}

}  // namespace
