#include "support/fault/fault.hpp"

#include <type_traits>

namespace qev::platform {
namespace fault {
namespace {

// Everything a thread's plan needs. Trivially destructible on purpose: a
// thread-local with a destructor runs it at thread exit, after MinGW may
// already have torn down the thread's storage.
struct ThreadPlan {
  Plan plan;
  bool armed;
  bool fired;
  std::uint64_t calls;
  Observer observer;
  void* context;
};
static_assert(std::is_trivially_destructible_v<ThreadPlan>);

thread_local ThreadPlan this_thread{};

}  // namespace

void arm(const Plan& plan) {
  this_thread.plan = plan;
  this_thread.armed = true;
  this_thread.fired = false;
  this_thread.calls = 0;
}

void disarm() {
  this_thread.armed = false;
}

std::uint64_t calls() {
  return this_thread.calls;
}

bool fired() {
  return this_thread.fired;
}

std::error_code to_error_code(Error error) {
  switch (error) {
    case Error::no_space:
      return std::make_error_code(std::errc::no_space_on_device);
    case Error::access_denied:
      return std::make_error_code(std::errc::permission_denied);
    case Error::io_error:
      break;
  }
  return std::make_error_code(std::errc::io_error);
}

void observe(Observer observer, void* context) {
  this_thread.observer = observer;
  this_thread.context = context;
}

}  // namespace fault

std::error_code fault_point(FileCall call, const std::filesystem::path& path) {
  fault::ThreadPlan& state = fault::this_thread;
  if (state.observer != nullptr) state.observer(state.context, call, path);
  if (!state.armed) return {};
  const std::uint64_t index = ++state.calls;
  const bool fails = state.plan.persistence == fault::Persistence::once ? index == state.plan.at
                                                                        : index >= state.plan.at;
  if (!fails) return {};
  state.fired = true;
  return fault::to_error_code(state.plan.error);
}

}  // namespace qev::platform
