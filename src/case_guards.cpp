#include "case_guards.hpp"

#include <random>
#include <system_error>

#include "harness/case.hpp"
#include "platform/env.hpp"

namespace case_guards {

std::mutex ENV_LOCK;

EnvSnapshot::EnvSnapshot(const std::vector<std::string_view>& names) {
  saved_.reserve(names.size());
  for (std::string_view name : names) saved_.emplace_back(std::string(name), platform::get_env(name));
}

EnvSnapshot::~EnvSnapshot() {
  // Every variable is restored even when an earlier one fails; each failure
  // fails the case that owns the guard.
  for (const auto& [name, value] : saved_) {
    auto restored = value ? platform::set_env(name, *value) : platform::remove_env(name);
    if (!restored) {
      std::string message = "failed to restore environment variable " + name + ": ";
      message += restored.error().message();
      harness::fail_current_case(message);
    }
  }
}

namespace {

std::string random_name() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = "qev-case-";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  for (int i = 0; i < 12; ++i) name += kAlphabet[pick(rng)];
  return name;
}

}  // namespace

ScratchDir::ScratchDir() {
  auto temp = platform::temp_directory();
  if (!temp) harness::fail("cannot find the system temporary directory: " + temp.error().message());
  std::error_code last_error;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::filesystem::path candidate = *temp / random_name();
    std::error_code ec;
    // create_directory reports false without an error when the name is taken.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
    // Taken by a directory (no error) or by a file (file_exists): try another
    // name. Any other error will not go away with a new name.
    last_error = ec ? ec : std::make_error_code(std::errc::file_exists);
    if (ec && ec != std::errc::file_exists) break;
  }
  harness::fail("cannot create a scratch directory under " + temp->string() + ": " +
                last_error.message());
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace case_guards
