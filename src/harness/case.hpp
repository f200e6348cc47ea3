// The contract between a registered case and the harness that runs it.
//
// A case is a plain function without arguments or result. It passes by
// returning and fails by throwing: a failed check throws CaseFailure, and any
// other exception escaping the function (a fatal failure of library code, a
// std::bad_alloc, ...) fails the case just the same. The harness catches all of
// them per case, so one failing case never stops the others.
//
// Code that cannot throw (a destructor running during unwinding) reports a
// failure with fail_current_case(); the harness adds it to the case's outcome
// once the case function has ended.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace harness {

using CaseFn = void (*)();

// One registered case. `name` must point at storage that lives for the whole
// process (a string literal): the crash reporter reads it from a signal handler.
struct Case {
  std::string_view name;
  CaseFn fn;
};

// Thrown by a failed check. what() is the full failure message.
class CaseFailure : public std::runtime_error {
 public:
  explicit CaseFailure(const std::string& message) : std::runtime_error(message) {}
};

// Fails the case at once with `message`.
[[noreturn]] void fail(std::string message);

// Records a failure of the case running on the calling thread without
// unwinding. Safe to call from destructors; never throws. Outside a running
// case (no harness on this thread) the message goes to standard error.
void fail_current_case(std::string_view message) noexcept;

}  // namespace harness
