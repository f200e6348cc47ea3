// Test control of the fault seam (qev/platform/internal/fault_point.hpp):
// which of the calling thread's next file-system calls fails, and with what.
// Compiled only into the fault-injection build of the library
// (QEV_FAULT_INJECTION), never into the installed one.
//
// Everything here is per thread: a plan armed on one thread counts and fails
// only that thread's calls, so tests running side by side do not disturb each
// other. Calls are counted from the arm() that started the plan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "qev/platform/internal/fault_point.hpp"

namespace qev::platform::fault {

// The failures a test can ask for, each reported as the portable error code
// (generic category) that the platform layer gives for it on every target:
// std::errc::no_space_on_device, std::errc::io_error and
// std::errc::permission_denied.
enum class Error : unsigned char { no_space, io_error, access_denied };

// `once`: only the at-th call fails (a transient fault); `from_then_on`: the
// at-th call and every later one fail (a persistent fault).
enum class Persistence : unsigned char { once, from_then_on };

struct Plan {
  std::uint64_t at = 1;  // 1-based index of the first call to fail
  Error error = Error::io_error;
  Persistence persistence = Persistence::once;
};

// Starts `plan` on the calling thread: the call count starts again from zero
// and fired() is false until a call fails. Replaces an armed plan.
void arm(const Plan& plan);

// Stops the calling thread's plan: no call fails any more. calls() and
// fired() keep their values until the next arm(). Disarming an unarmed
// thread does nothing.
void disarm();

// The file-system calls the calling thread made since arm(), failed ones
// included.
std::uint64_t calls();

// Whether the calling thread's plan made at least one call fail.
bool fired();

std::error_code to_error_code(Error error);

// Called for every file-system call the thread makes (armed or not), before
// the fault decision, so that a test can record the order of writes, syncs
// and renames. nullptr stops it. The observer must not make file-system calls
// through the platform layer itself.
using Observer = void (*)(void* context, FileCall call, const std::filesystem::path& path);
void observe(Observer observer, void* context);

// A file-system call as the observer saw it, its path made lexically normal.
struct ObservedCall {
  FileCall call;
  std::filesystem::path path;
};

// Records this thread's file-system calls from its making until stop() or
// its end, whichever comes first.
class CallRecorder {
 public:
  CallRecorder() { observe(&CallRecorder::record, &calls_); }
  ~CallRecorder() { observe(nullptr, nullptr); }
  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;

  // Ends the recording; the calls seen, in order.
  const std::vector<ObservedCall>& stop() {
    observe(nullptr, nullptr);
    return calls_;
  }

 private:
  static void record(void* context, FileCall call, const std::filesystem::path& path) {
    static_cast<std::vector<ObservedCall>*>(context)->push_back({call, path.lexically_normal()});
  }

  std::vector<ObservedCall> calls_;
};

}  // namespace qev::platform::fault
