// The install check's surface test (scripts/check_header_surface.py, run by
// scripts/check-install.sh) passes the public headers as they are and fails
// each way an installed header could show internals: an internal type or
// namespace, a friend for internal code, an alias namespace, a second name.
// It needs Python, so it runs where the install check does, on the build
// machine; the Windows build has no Python to start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/platform/os.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kPython = "/usr/bin/python3";

// The public headers of the source tree, laid out as installed under
// `include`: everything below src/qev but internal/ and the case headers.
void install_public_headers(const fs::path& include) {
  const fs::path src = fs::path(QEV_SOURCE_DIR) / "src";
  for (const auto& entry : fs::recursive_directory_iterator(src / "qev")) {
    const fs::path relative = entry.path().lexically_relative(src);
    const std::string name = relative.generic_string();
    if (entry.path().extension() != ".hpp" || name.find("/internal/") != std::string::npos ||
        name.ends_with("_cases.hpp")) {
      continue;
    }
    fs::create_directories((include / relative).parent_path());
    fs::copy_file(entry.path(), include / relative);
  }
}

test_support::ChildRun check_surface(const fs::path& include) {
  return test_support::run_child(
      kPython,
      {(fs::path(QEV_SOURCE_DIR) / "scripts" / "check_header_surface.py").string(),
       include.string(), (fs::path(QEV_SOURCE_DIR) / "src").string()},
      {});
}

class InstallCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qev::selfcheck::platform::kIsWindows)
      GTEST_SKIP() << "the install check runs on the build machine";
    if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython.string();
    install_public_headers(include());
  }
  fs::path include() const { return scratch_.path() / "include"; }

  qev::case_guards::ScratchDir scratch_;
};

TEST_F(InstallCheck, PublicHeadersPass) {
  const auto run = check_surface(include());
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

TEST_F(InstallCheck, AHeaderShowingInternalsFails) {
  struct Probe {
    const char* what;
    const char* code;     // the body of an extra installed header
    const char* finding;  // part of what the check must say
  };
  const Probe probes[] = {
      {"an internal type", "namespace qev::probe {\nstruct Holder { void* p; Store* s; };\n}",
       "names the internal type Store"},
      {"the SQL layer's misuse codes",
       "namespace qev::probe {\ninline constexpr int k = static_cast<int>(Usage::kNoRow);\n}",
       "names the internal type Usage"},
      {"an internal namespace", "namespace qev::probe {\nvoid f(common::sql::Param);\n}",
       "names the internal namespace sql"},
      {"a friend for the internals",
       "namespace qev::probe {\nclass C {\n  friend struct probe_access::Setter;\n};\n}",
       "friend probe_access::Setter, which is not public"},
      {"an *_internal namespace", "namespace qev::probe_internal {\nstruct Y;\n}",
       "opens the namespace probe_internal"},
      {"an alias namespace", "namespace qev::common::old_names {\nusing common::ReadError;\n}",
       "an alias namespace"},
      {"a re-exported name", "namespace qev::probe {\nstruct T {};\nusing common::Duration;\n}",
       "gives a second name to a library name"},
      {"a renamed library type", "namespace qev::probe {\nusing Span = common::Duration;\n}",
       "gives a second name to a library type"},
      {"a namespace alias", "namespace qev {\nnamespace probe = common::spool;\n}",
       "namespace alias probe"},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.what);
    std::ofstream(include() / "qev" / "probe.hpp") << "// A probe.\n#pragma once\n\n"
                                                   << probe.code << "\n";
    const auto run = check_surface(include());
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(probe.finding), std::string::npos) << run.err;
  }
}

// What a public header may well hold is not taken for a second name.
TEST_F(InstallCheck, OwnTypesAndStandardAliasesPass) {
  std::ofstream(include() / "qev" / "probe.hpp")
      << "// A probe: \"sql::Connection\" in a comment names nothing.\n#pragma once\n\n"
         "#include <chrono>\n#include <variant>\n\n"
         "namespace qev::probe {\n"
         "using Clock = std::chrono::steady_clock;\n"
         "struct S {\n  using Detail = std::variant<int, long>;\n"
         "  friend bool operator==(const S&, const S&) = default;\n};\n"
         "const char* const kText = \"Store and sql::Connection in a string\";\n"
         "}  // namespace qev::probe\n";
  const auto run = check_surface(include());
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
