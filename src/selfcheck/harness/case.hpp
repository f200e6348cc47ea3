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

#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qev::harness {

using CaseFn = void (*)();

// One registered case. `name` must point at storage that lives for the whole
// process (a string literal): the crash reporter reads it from a signal handler.
struct Case {
  std::string_view name;
  CaseFn fn;
};

// Thrown by a failed check. message() is the full failure message; what()
// gives the same text but, being a C string, stops at the first NUL byte,
// which a message quoting binary data may hold. where() is the check's place
// in the source, which the reports give beside the message.
class CaseFailure : public std::runtime_error {
 public:
  CaseFailure(const std::string& message, std::source_location where)
      : std::runtime_error(message),
        message_(std::make_shared<const std::string>(message)),
        where_(where) {}

  // Shared, so that copying the exception cannot throw.
  const std::string& message() const noexcept { return *message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::shared_ptr<const std::string> message_;
  std::source_location where_;
};

// Fails the case at once with `message`, located at the caller (or at
// `where` when a check helper passes its own caller's place on).
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// Records a failure of the case running on the calling thread without
// unwinding, located at the caller. Safe to call from destructors; never
// throws. Outside a running case (no harness on this thread) the message goes
// to standard error. A case failed both ways is placed where its check threw.
void fail_current_case(std::string_view message,
                       std::source_location where = std::source_location::current()) noexcept;

// Identifies one run of a case, unique within the process; 0 means none.
using CaseRunId = std::uint64_t;

// The run of the case executing on the calling thread, or 0: outside a case,
// and on threads that the case started itself.
CaseRunId current_case_run() noexcept;

// A case that overruns its deadline is abandoned: it is reported as timed
// out and the run goes on without it, but it never unwinds while the run
// lasts, so what its scope guards hold (a scratch directory) would outlive the
// run. Case machinery that keeps such resources registers a cleanup; once the
// run has ended, the runner calls it with the abandoned runs, whose cases
// may still be running. It must not throw.
using AbandonedCleanup = void (*)(std::span<const CaseRunId> abandoned) noexcept;

// Registers `cleanup` for every later run; registering it again does nothing.
void add_abandoned_cleanup(AbandonedCleanup cleanup);

}  // namespace qev::harness
