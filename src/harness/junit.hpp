// The JUnit XML report, for CI dashboards.
#pragma once

#include <chrono>
#include <ostream>
#include <span>
#include <string_view>

#include "harness/report.hpp"

namespace harness::detail {

// Writes one <testsuites> document with one <testsuite> named `suite_name`
// holding a <testcase> per result, in the given order. A case name splits at
// its last "::" into classname and name ("a::tests::b" -> "a::tests", "b").
void write_junit(std::ostream& os, std::string_view suite_name, std::span<const CaseResult> results,
                 std::chrono::nanoseconds elapsed);

}  // namespace harness::detail
