#include "selfcheck/harness/context.hpp"

#include <string_view>

#include "selfcheck/harness/case.hpp"
#include "selfcheck/platform/crash.hpp"

namespace qev::harness {
namespace detail {

namespace {

thread_local CaseContext* current_context = nullptr;

void write_to_stderr(std::string_view prefix, std::string_view message) noexcept {
  selfcheck::platform::write_stderr_raw(prefix.data(), prefix.size());
  selfcheck::platform::write_stderr_raw(message.data(), message.size());
  selfcheck::platform::write_stderr_raw("\n", 1);
}

}  // namespace

void CaseContext::record(std::string_view message,
                         std::optional<std::source_location> where) noexcept {
  try {
    std::lock_guard lock(mu_);
    failures_.push_back({std::string(message), where});
  } catch (...) {
    write_to_stderr("case failure (not recorded): ", message);
  }
}

std::vector<RecordedFailure> CaseContext::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

CurrentCase::CurrentCase(CaseContext& context) noexcept : previous_(current_context) {
  current_context = &context;
}

CurrentCase::~CurrentCase() {
  current_context = previous_;
}

}  // namespace detail

CaseRunId current_case_run() noexcept {
  return detail::current_context != nullptr ? detail::current_context->run() : 0;
}

void fail_current_case(std::string_view message, std::source_location where) noexcept {
  if (detail::current_context != nullptr) {
    detail::current_context->record(message, where);
  } else {
    detail::write_to_stderr("failure outside a running case: ", message);
  }
}

}  // namespace qev::harness
