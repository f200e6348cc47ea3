// The JUnit XML report, for CI dashboards.
//
// The document is built from pieces so that the crash and exit hooks can
// assemble one from the same parts: the pieces taking a sink write through
// put(std::string_view) only, without allocation or locale, and are
// async-signal-safe when the sink is.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "selfcheck/harness/escape.hpp"
#include "selfcheck/harness/report.hpp"

namespace qev::harness::detail {

struct JunitCounts {
  std::size_t tests = 0;
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::chrono::nanoseconds elapsed{0};
};

// A case name split at its last "::" into classname and name
// ("a::tests::b" -> "a::tests", "b"; "top" -> "", "top").
inline std::pair<std::string_view, std::string_view> junit_split_name(std::string_view name) {
  const std::size_t split = name.rfind("::");
  if (split == std::string_view::npos) return {std::string_view(), name};
  return {name.substr(0, split), name.substr(split + 2)};
}

namespace junit_parts {

template <class Sink>
void number(Sink& sink, std::size_t value) {
  char text[kNumberTextSize];
  sink.put(std::string_view(text, decimal_text(value, text)));
}

template <class Sink>
void seconds(Sink& sink, std::chrono::nanoseconds d) {
  char text[kNumberTextSize];
  sink.put(std::string_view(text, seconds_text(d, 3, text)));
}

template <class Sink>
void escaped(Sink& sink, std::string_view text) {
  xml_escape_each(text, [&sink](std::string_view part) { sink.put(part); });
}

template <class Sink>
void counts(Sink& sink, const JunitCounts& c) {
  sink.put(" tests=\"");
  number(sink, c.tests);
  sink.put("\" failures=\"");
  number(sink, c.failures);
  sink.put("\" errors=\"");
  number(sink, c.errors);
  sink.put("\" skipped=\"0\" time=\"");
  seconds(sink, c.elapsed);
  sink.put("\"");
}

// `<testcase classname="..." name="..." time="..."` without the closing.
template <class Sink>
void testcase_start(Sink& sink, std::string_view case_name, std::chrono::nanoseconds elapsed) {
  const auto [classname, name] = junit_split_name(case_name);
  sink.put("    <testcase classname=\"");
  escaped(sink, classname);
  sink.put("\" name=\"");
  escaped(sink, name);
  sink.put("\" time=\"");
  seconds(sink, elapsed);
  sink.put("\"");
}

}  // namespace junit_parts

// The XML declaration and the opening <testsuites> and <testsuite> tags, both
// named `suite_name` and carrying `counts`, then `properties` (the rendered
// <properties> element, see junit_properties(), or nothing).
template <class Sink>
void junit_open(Sink& sink, std::string_view suite_name, const JunitCounts& counts,
                std::string_view properties) {
  sink.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"");
  junit_parts::escaped(sink, suite_name);
  sink.put("\"");
  junit_parts::counts(sink, counts);
  sink.put(">\n  <testsuite name=\"");
  junit_parts::escaped(sink, suite_name);
  sink.put("\"");
  junit_parts::counts(sink, counts);
  sink.put(">\n");
  sink.put(properties);
}

template <class Sink>
void junit_close(Sink& sink) {
  sink.put("  </testsuite>\n</testsuites>\n");
}

// A case that never finished, as an <error> of `type` with `message`.
template <class Sink>
void junit_error_case(Sink& sink, std::string_view case_name, std::chrono::nanoseconds elapsed,
                      std::string_view type, std::string_view message) {
  junit_parts::testcase_start(sink, case_name, elapsed);
  sink.put(">\n      <error type=\"");
  junit_parts::escaped(sink, type);
  sink.put("\" message=\"");
  junit_parts::escaped(sink, message);
  sink.put("\"/>\n    </testcase>\n");
}

// The test suite's <properties>: a <property> per name and value, in order.
std::string junit_properties(std::span<const std::pair<std::string, std::string>> properties);

// The <testcase> element of a finished case: empty when it passed, with a
// <failure> holding the whole message (and its first line as the attribute)
// when it failed. A failed check's place is given as the testcase's `file`
// and `line` attributes.
//
// A case run again (--retries) is written as Maven Surefire writes reruns:
// one that passed holds a <flakyFailure> per failed try; one that never
// passed holds its first try's <failure>, then a <rerunFailure> per later
// try. A try that failed without a failed check (a timeout, a crash under
// --isolate, an escaped exception) is a <flakyError> or <rerunError>
// instead. Each holds the try's message as attribute (its first line) and
// in a <stackTrace> element (whole).
std::string junit_case(const CaseResult& result);

// The whole document: one <testsuites> with one <testsuite> named
// `suite_name` holding `properties` and a <testcase> per result, in the
// given order.
std::string junit_document(std::string_view suite_name, std::string_view properties,
                           std::span<const CaseResult> results, std::chrono::nanoseconds elapsed);

}  // namespace qev::harness::detail
