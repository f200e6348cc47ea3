// Machinery shared by the registered cases: the process-wide environment
// lock, the environment snapshot guard and the per-case scratch directory.
//
// A case that uses them acquires them in this order and releases them in
// reverse, on the normal and on the failure path alike. A case that needs all
// three takes them as one guard, which keeps that order:
//
//   case_guards::EnvScratch guards(case_guards::HOME_VARS);
//   ... guards.path() ...
//
// A case that needs fewer declares the ones it needs in that order in one
// scope (C++ destroys locals in reverse order of construction, also while
// unwinding):
//
//   std::lock_guard lock(case_guards::ENV_LOCK);
//   case_guards::EnvSnapshot env(case_guards::HOME_VARS);
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qev::case_guards {

// Serialises every case that sets or removes a process environment variable.
// A plain mutex: a case that fails while holding it releases it through its
// lock guard during unwinding, so the next holder runs normally.
extern std::mutex ENV_LOCK;

inline constexpr std::array<std::string_view, 4> HOME_VARS = {"QEV_HOME", "LOCALAPPDATA", "HOME",
                                                              "USERPROFILE"};
inline constexpr std::array<std::string_view, 2> IDLE_HOOK_VARS = {"QEV_HOME", "ZIB_ECHO_COMMUNE"};

// Records a fixed list of environment variables and restores them when it
// goes out of scope. A variable that is absent, or whose value is not valid
// Unicode, is recorded as absent and removed on restore. A restore that the
// operating system refuses fails the running case (without throwing from the
// destructor); the remaining variables are still restored.
class EnvSnapshot {
 public:
  template <std::size_t N>
  explicit EnvSnapshot(const std::array<std::string_view, N>& names)
      : EnvSnapshot(std::vector<std::string_view>(names.begin(), names.end())) {}
  explicit EnvSnapshot(const std::vector<std::string_view>& names);
  ~EnvSnapshot();

  EnvSnapshot(const EnvSnapshot&) = delete;
  EnvSnapshot& operator=(const EnvSnapshot&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A new, uniquely named, empty directory directly under the system temporary
// directory, removed with everything in it when the guard goes out of scope
// (removal errors are ignored). Construction fails the running case (throws
// harness::CaseFailure) when no directory can be made; the message names the
// temporary directory tried and where its setting came from. A case that the
// runner abandons after its deadline never unwinds; its directories are
// removed when the run ends instead.
class ScratchDir {
 public:
  // Attempts with fresh random names before giving up on collisions.
  static constexpr int kMaxAttempts = 16;

  ScratchDir();
  ~ScratchDir();

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ENV_LOCK, then an EnvSnapshot of `names`, then a ScratchDir, held for the
// guard's scope and released in reverse: the scratch directory is removed,
// the environment restored, the lock released.
class EnvScratch {
 public:
  template <std::size_t N>
  explicit EnvScratch(const std::array<std::string_view, N>& names) : env_(names) {}

  EnvScratch(const EnvScratch&) = delete;
  EnvScratch& operator=(const EnvScratch&) = delete;

  const ScratchDir& scratch() const { return scratch_; }
  const std::filesystem::path& path() const { return scratch_.path(); }

 private:
  // Members are made in the order declared and destroyed in reverse.
  std::lock_guard<std::mutex> lock_{ENV_LOCK};
  EnvSnapshot env_;
  ScratchDir scratch_;
};

}  // namespace qev::case_guards
