// A gate that releases several child processes at one instant, so that a
// test meets the races of processes that really start together (creating one
// store, say) rather than one after the other as they are spawned.
//
// The parent creates the gate and passes its name to every child. Each child
// announces itself by creating its own ready file and then waits at the gate;
// the parent waits for every ready file and opens the gate, and every waiting
// child wakes at once. On Windows the gate is a named manual-reset event; on
// POSIX it is a file on which the parent holds an exclusive lock while the
// children queue for a shared one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qev::platform {

class StartGate {
 public:
  // A closed gate; `dir` is a scratch directory of the caller's that the
  // POSIX gate file goes into.
  [[nodiscard]] static std::expected<StartGate, std::error_code> create(
      const std::filesystem::path& dir);

  ~StartGate();  // opens the gate, so no child is left waiting
  StartGate(StartGate&& other) noexcept;
  StartGate& operator=(StartGate&&) = delete;
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  // What a child passes to wait_at_start_gate().
  const std::string& name() const { return name_; }

  // Waits until every one of `ready_files` exists (false when `limit` passes
  // first), then lets the stragglers reach their wait and opens the gate.
  [[nodiscard]] bool open_when_ready(const std::vector<std::filesystem::path>& ready_files,
                                     std::chrono::milliseconds limit);

 private:
  StartGate(std::intptr_t handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void open();

  std::intptr_t handle_ = -1;  // the event's HANDLE, or the locked file's descriptor
  std::string name_;
};

// In a child: creates `ready_file`, then waits until the gate called `name`
// opens, for at most `limit`.
[[nodiscard]] std::expected<void, std::error_code> wait_at_start_gate(
    const std::string& name, const std::filesystem::path& ready_file,
    std::chrono::milliseconds limit);

}  // namespace qev::platform
