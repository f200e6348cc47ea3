#include "qev/common/handoff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/os.hpp"

namespace {

namespace fs = std::filesystem;
using qev::common::handoff::extract_install_path;
using qev::common::handoff::is_same_file;

struct ManifestRow {
  const char* label;
  const char* json;
  std::optional<std::string> expected;
};

TEST(Handoff, ManifestShapes) {
  const ManifestRow rows[] = {
      {"root not an object", R"([{"plugins": {}}])", std::nullopt},
      {"no plugins", R"({"version": 2})", std::nullopt},
      {"plugins null", R"({"plugins": null})", std::nullopt},
      {"plugins an array", R"({"plugins": [{"qev@plimbo": [{"installPath": "/x"}]}]})",
       std::nullopt},
      {"plugins a number", R"({"plugins": 7})", std::nullopt},
      {"key differs in case", R"({"plugins": {"QEV@plimbo": [{"installPath": "/x"}]}})",
       std::nullopt},
      {"Plugins capitalised", R"({"Plugins": {"qev@plimbo": [{"installPath": "/x"}]}})",
       std::nullopt},
      {"entry an object", R"({"plugins": {"qev@plimbo": {"installPath": "/x"}}})", std::nullopt},
      {"entry a string", R"({"plugins": {"qev@plimbo": "/x"}})", std::nullopt},
      {"entry empty", R"({"plugins": {"qev@plimbo": []}})", std::nullopt},
      {"first record not an object",
       R"({"plugins": {"qev@plimbo": ["/x", {"installPath": "/y"}]}})", std::nullopt},
      {"first record lacks installPath, second has it",
       R"({"plugins": {"qev@plimbo": [{"version": "1"}, {"installPath": "/y"}]}})", std::nullopt},
      {"first installPath not a string, second is",
       R"({"plugins": {"qev@plimbo": [{"installPath": 5}, {"installPath": "/y"}]}})", std::nullopt},
      {"installPath null", R"({"plugins": {"qev@plimbo": [{"installPath": null}]}})", std::nullopt},
      {"two records: the first counts",
       R"({"plugins": {"qev@plimbo": [{"installPath": "/a"}, {"installPath": "/b"}]}})", "/a"},
      {"path kept unchanged", R"({"plugins": {"qev@plimbo": [{"installPath": "  /p/../q/ "}]}})",
       "  /p/../q/ "},
      {"empty path", R"({"plugins": {"qev@plimbo": [{"installPath": ""}]}})", ""},
      {"members in any order",
       R"({"plugins": {"other@mp": [], "qev@plimbo": [{"v": 1, "installPath": "/z"}]},
           "version": 2})",
       "/z"},
  };
  for (const ManifestRow& row : rows) {
    EXPECT_EQ(extract_install_path(nlohmann::ordered_json::parse(row.json)), row.expected)
        << row.label;
  }
}

TEST(Handoff, SameFileWithoutTouchingTheFileSystem) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"/no/such/zib.exe", "/no/such/zib.exe", true},
      {"/no/such/zib.exe", "/no/./such/zib.exe", true},
      {"/no/such/zib.exe", "/no//such///zib.exe", true},
      {"/no/such/zib.exe", "/no/such/./zib.exe/.", true},
      {"no/such/zib.exe", "no/./such/zib.exe", true},
      {"no/such/", "no/such", true},
      {"./no/such", "./no/./such", true},
      {"/no/such/zib.exe", "/no/such/ZIB.exe", false},
      {"/no/such/zib.exe", "/no/other/../such/zib.exe", false},  // ".." needs resolution
      {"/no/such/zib.exe", "no/such/zib.exe", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(is_same_file(row.a, row.b), row.same) << row.a << " vs " << row.b;
}

class SameFileOnDisk : public ::testing::Test {
 protected:
  qev::case_guards::ScratchDir scratch_;
  fs::path touch(const char* name) {
    const fs::path p = scratch_.path() / name;
    std::ofstream(p, std::ios::binary) << "x";
    return p;
  }
};

TEST_F(SameFileOnDisk, CanonicalFormsDecide) {
  const fs::path a = touch("a.exe");
  const fs::path b = touch("b.exe");
  fs::create_directory(scratch_.path() / "sub");
  EXPECT_TRUE(is_same_file(a, scratch_.path() / "sub" / ".." / "a.exe"));
  EXPECT_TRUE(is_same_file(a, scratch_.path() / "." / "a.exe"));
  EXPECT_FALSE(is_same_file(a, b));
}

// Resolution would read a path only up to its NUL, so "x.exe\0junk" would pass
// for x.exe; a path holding a NUL is the same only as an equal path.
TEST_F(SameFileOnDisk, APathHoldingANulNamesNoFile) {
  const fs::path file = touch("x.exe");
  fs::path with_nul = file;
  with_nul += fs::path::string_type(1, fs::path::value_type{});
  with_nul += "junk";
  EXPECT_FALSE(is_same_file(with_nul, file));
  EXPECT_FALSE(is_same_file(file, with_nul));
  EXPECT_TRUE(is_same_file(with_nul, with_nul)) << "equal as paths";
}

TEST_F(SameFileOnDisk, OneMissingPathIsNotTheSame) {
  const fs::path a = touch("a.exe");
  const fs::path missing = scratch_.path() / "missing.exe";
  EXPECT_FALSE(is_same_file(a, missing));
  EXPECT_FALSE(is_same_file(missing, a));
  // A ".." through a missing directory cannot be resolved on POSIX, where
  // ".." is looked up on disk. Windows removes ".." from a path by its text
  // before looking anything up, so there the path does name a.exe.
  EXPECT_EQ(is_same_file(a, scratch_.path() / "nowhere" / ".." / "a.exe"),
            qev::selfcheck::platform::kIsWindows);
}

TEST_F(SameFileOnDisk, LinkNamesTheFileItPointsAt) {
  const fs::path a = touch("a.exe");
  const fs::path link = scratch_.path() / "link.exe";
  std::error_code ec;
  fs::create_symlink(a, link, ec);
  if (ec) GTEST_SKIP() << "cannot create a symbolic link here: " << ec.message();
  EXPECT_TRUE(is_same_file(link, a));
  fs::remove(a);
  EXPECT_FALSE(is_same_file(link, a)) << "a dangling link resolves to nothing";
}

}  // namespace
