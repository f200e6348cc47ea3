// Scratch directories, plain file helpers and an environment guard for the
// fault tests. The helpers use the standard library's streams, not the
// platform layer, so they are never counted or failed by the fault seam.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "qev/platform/clock.hpp"
#include "qev/platform/internal/env.hpp"
#include "selfcheck/platform/temp_dir.hpp"

namespace fault_test {

namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed with its
// contents at the end of the scope.
class Scratch {
 public:
  explicit Scratch(std::string_view label) {
    static std::atomic<unsigned> counter{0};
    auto tmp = qev::selfcheck::platform::temp_directory();
    if (!tmp) throw std::runtime_error("no temporary directory");
    path_ = *tmp / ("qev-fault-" + std::string(label) + "-" +
                    std::to_string(qev::platform::process_id()) + "-" + std::to_string(++counter));
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& path() const { return path_; }

  // Empties the directory for the next run.
  void reset() const {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    fs::create_directories(path_);
  }

 private:
  fs::path path_;
};

inline void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The content of the regular file at `path` (links not followed), or nothing.
inline std::optional<std::string> content(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names in `dir` ending in ".tmp": what a failed staged write leaves behind.
inline int temp_files_in(const fs::path& dir) {
  int found = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) ++found;
  }
  return found;
}

// Sets an environment variable for the scope and puts back what was there.
class EnvSetting {
 public:
  // nullopt removes the variable.
  EnvSetting(std::string name, std::optional<std::string_view> value)
      : name_(std::move(name)), old_(qev::platform::get_env(name_)) {
    const bool done = value ? qev::platform::set_env(name_, *value).has_value()
                            : qev::platform::remove_env(name_).has_value();
    if (!done) throw std::runtime_error("cannot set " + name_);
  }
  ~EnvSetting() {
    if (old_) {
      (void)qev::platform::set_env(name_, *old_);
    } else {
      (void)qev::platform::remove_env(name_);
    }
  }
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace fault_test
