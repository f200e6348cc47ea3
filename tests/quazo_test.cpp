#include "qev/common/quazo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qev/platform/internal/env.hpp"
#include "selfcheck/case_guards.hpp"

namespace {

namespace fs = std::filesystem;
using qev::common::quazo::frame_message;
using qev::common::quazo::QuazoClient;

class Quazo : public ::testing::Test {
 protected:
  qev::case_guards::EnvScratch scratch_{qev::case_guards::HOME_VARS};

  fs::path home() const { return scratch_.path() / "home"; }
  fs::path exe() const { return home() / "bin" / "quazo.exe"; }
  void SetUp() override { ASSERT_TRUE(qev::platform::set_env("QEV_HOME", home().string())); }
};

TEST_F(Quazo, EmptyBinDirectoryIsNotFoundNamingTheProbedPath) {
  const auto client = QuazoClient::create();
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(client.error().message, "quazo.exe not found at " + exe().string());
  EXPECT_TRUE(fs::is_directory(home() / "bin")) << "home and bin stay created";
}

TEST_F(Quazo, AnyEntryNamedQuazoExeIsFound) {
  fs::create_directories(home() / "bin");
  std::ofstream(exe(), std::ios::binary).close();  // empty, not executable
  auto client = QuazoClient::create();
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_EQ(client->exe(), exe());

  fs::remove(exe());
  fs::create_directory(exe());  // even a directory counts
  EXPECT_TRUE(QuazoClient::create().has_value());
}

TEST_F(Quazo, DanglingLinkIsNotFound) {
  fs::create_directories(home() / "bin");
  std::error_code ec;
  fs::create_symlink(home() / "nowhere.exe", exe(), ec);
  if (ec) GTEST_SKIP() << "cannot create a symbolic link here: " << ec.message();
  EXPECT_FALSE(QuazoClient::create().has_value());
}

TEST(QuazoFrame, PiecesInOrderWithNothingEscaped) {
  struct Row {
    std::string sender;
    std::string body;
    std::string frame;
  };
  const Row rows[] = {
      {"alice", "hello world", "--- [INCOMING] message from alice ---\nhello world"},
      {"", "", "--- [INCOMING] message from  ---\n"},
      {"bob", "one\ntwo\n", "--- [INCOMING] message from bob ---\none\ntwo\n"},
      {"a\"b ---", "\r\n\\", "--- [INCOMING] message from a\"b --- ---\n\r\n\\"},
  };
  for (const Row& row : rows) EXPECT_EQ(frame_message(row.sender, row.body), row.frame);
  EXPECT_EQ(frame_message("alice", "hello world").size(), 49u);
}

}  // namespace
