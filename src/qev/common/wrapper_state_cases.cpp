#include "qev/common/wrapper_state_cases.hpp"

#include <filesystem>

#include "qev/common/internal/file_text.hpp"
#include "qev/common/wrapper_state.hpp"
#include "selfcheck/case_guards.hpp"
#include "selfcheck/harness/check.hpp"

namespace qev::common::wrapper_state::tests {
namespace {

namespace fs = std::filesystem;
using case_guards::ScratchDir;

}  // namespace

void load_malformed_deletes_file_and_returns_none() {
  ScratchDir scratch;
  const fs::path bad = scratch.path() / "bad.json";
  CASE_MUST(file_text::write_file(bad, "not json"));
  CASE_CHECK_EQ(load_and_delete(bad), std::nullopt);
  CASE_CHECK(!fs::exists(bad), "malformed state file should be removed on load failure");
}

void load_missing_returns_none() {
  ScratchDir scratch;
  CASE_CHECK_EQ(load_and_delete(scratch.path() / "missing.json"), std::nullopt);
}

void roundtrip() {
  ScratchDir scratch;
  const fs::path path = scratch.path() / "wrapper-state.json";
  const WrapperHandoffState state{"abc-123", 42, 1714000000};
  CASE_MUST(write_atomic(path, state));
  CASE_CHECK(fs::exists(path));
  const std::optional<WrapperHandoffState> loaded = load_and_delete(path);
  CASE_CHECK(loaded.has_value());
  CASE_CHECK_EQ(*loaded, state);
  CASE_CHECK(!fs::exists(path));
}

void write_atomic_no_stray_tmp() {
  ScratchDir scratch;
  const fs::path path = scratch.path() / "wrapper-state.json";
  CASE_MUST(write_atomic(path, WrapperHandoffState{"x", 0, 0}));
  CASE_CHECK(!fs::exists(scratch.path() / "wrapper-state.json.tmp"),
             "tmp file should be gone after atomic rename");
  CASE_CHECK(fs::exists(path), "final file must exist");
}

}  // namespace qev::common::wrapper_state::tests
