#include "qev/zib/resume_cases.hpp"

#include <string_view>
#include <utility>

#include "qev/zib/resume.hpp"
#include "selfcheck/harness/check.hpp"

namespace qev::zib::resume::tests {
namespace {

// An identifier and the message shown when the answer is wrong.
using Row = std::pair<std::string_view, std::string_view>;

}  // namespace

void is_worker_perch_false_cases() {
  static constexpr Row kRows[] = {
      {"brevanto", "brevanto is not worker"},     {"my-widget", "my-widget has no digits after -w"},
      {"foo-psyche", "foo-psyche is not worker"}, {"w1", "w1 has no prefix before -w"},
      {"foo-w", "foo-w has no digits after -w"},  {"foo-W1", "foo-W1 is uppercase, case sensitive"},
  };
  for (const auto& [id, message] : kRows) CASE_CHECK(!is_worker_perch(id), message);
}

void is_worker_perch_true_cases() {
  static constexpr Row kRows[] = {
      {"foo-w1", "foo-w1 should be worker"},
      {"bar-w42", "bar-w42 should be worker"},
      {"agent-w0", "agent-w0 should be worker"},
  };
  for (const auto& [id, message] : kRows) CASE_CHECK(is_worker_perch(id), message);
}

}  // namespace qev::zib::resume::tests
