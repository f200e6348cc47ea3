// Store paths are handed to SQLite with URI names switched on. A relative base
// directory that begins with "file:" must still name a directory, not a URI.
#include <gtest/gtest.h>

#include <filesystem>

#include "qev/common/internal/spool_store.hpp"
#include "qev/common/spool.hpp"
#include "selfcheck/case_guards.hpp"

namespace {

namespace fs = std::filesystem;

// Changes the working directory for one test and puts it back.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    fs::current_path(saved_, ignored);
  }

 private:
  fs::path saved_;
};

TEST(SpoolUri, RelativeBaseThatLooksLikeAUriIsAPath) {
  qev::case_guards::ScratchDir scratch;
  WorkingDirectory cwd(scratch.path());
  const fs::path base = "file:base?mode=ro";

  auto count = qev::common::spool::pending_count("agent", base);
  ASSERT_TRUE(count) << qev::common::spool::diagnostic(count.error());
  EXPECT_EQ(*count, 0);
  EXPECT_TRUE(fs::exists(scratch.path() / "file:base?mode=ro" / "agent" / "spool.db"));
  EXPECT_FALSE(fs::exists(scratch.path() / "base"));
}

}  // namespace
