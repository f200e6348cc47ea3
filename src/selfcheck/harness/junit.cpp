#include "selfcheck/harness/junit.hpp"

#include <vector>

namespace qev::harness::detail {

namespace {

struct StringSink {
  std::string& out;
  void put(std::string_view part) { out += part; }
};

std::string_view first_line(std::string_view message) {
  return message.substr(0, message.find('\n'));
}

// Where a try's failure goes in the Surefire form.
enum class TryElement { kFlaky, kRerun };

// <flakyFailure>, <flakyError>, <rerunFailure> or <rerunError> for `failed`.
void put_failed_try(StringSink& sink, TryElement element, const FailedTry& failed) {
  const bool error = !failed.where;
  const std::string_view tag = element == TryElement::kFlaky
                                   ? (error ? "flakyError" : "flakyFailure")
                                   : (error ? "rerunError" : "rerunFailure");
  const std::string_view type = failed.timed_out ? "timeout" : error ? "error" : "failure";
  sink.put("      <");
  sink.put(tag);
  sink.put(" type=\"");
  sink.put(type);
  sink.put("\" message=\"");
  junit_parts::escaped(sink, first_line(failed.message));
  sink.put("\">\n        <stackTrace>");
  junit_parts::escaped(sink, failed.message);
  sink.put("</stackTrace>\n      </");
  sink.put(tag);
  sink.put(">\n");
}

}  // namespace

std::string junit_properties(std::span<const std::pair<std::string, std::string>> properties) {
  if (properties.empty()) return {};
  std::string out;
  StringSink sink{out};
  sink.put("    <properties>\n");
  for (const auto& [name, value] : properties) {
    sink.put("      <property name=\"");
    junit_parts::escaped(sink, name);
    sink.put("\" value=\"");
    junit_parts::escaped(sink, value);
    sink.put("\"/>\n");
  }
  sink.put("    </properties>\n");
  return out;
}

std::string junit_case(const CaseResult& result) {
  // Every try of a case that never passed, as the result of the last one.
  std::vector<FailedTry> tries = result.earlier_tries;
  if (!result.passed)
    tries.push_back({result.message, result.elapsed, result.where, result.timed_out});

  std::string out;
  StringSink sink{out};
  junit_parts::testcase_start(sink, result.name, result.elapsed);
  if (!result.passed && tries.front().where) {
    sink.put(" file=\"");
    junit_parts::escaped(sink, tries.front().where->file_name());
    sink.put("\" line=\"");
    junit_parts::number(sink, tries.front().where->line());
    sink.put("\"");
  }
  if (tries.empty()) {
    sink.put("/>\n");
    return out;
  }
  sink.put(">\n");
  if (result.passed) {
    for (const FailedTry& failed : tries) put_failed_try(sink, TryElement::kFlaky, failed);
  } else {
    sink.put("      <failure type=\"failure\" message=\"");
    junit_parts::escaped(sink, first_line(tries.front().message));
    sink.put("\">");
    junit_parts::escaped(sink, tries.front().message);
    sink.put("</failure>\n");
    for (std::size_t i = 1; i < tries.size(); ++i)
      put_failed_try(sink, TryElement::kRerun, tries[i]);
  }
  sink.put("    </testcase>\n");
  return out;
}

std::string junit_document(std::string_view suite_name, std::string_view properties,
                           std::span<const CaseResult> results, std::chrono::nanoseconds elapsed) {
  JunitCounts counts{results.size(), 0, 0, elapsed};
  for (const CaseResult& result : results) counts.failures += result.passed ? 0 : 1;
  std::string out;
  StringSink sink{out};
  junit_open(sink, suite_name, counts, properties);
  for (const CaseResult& result : results) out += junit_case(result);
  junit_close(sink);
  return out;
}

}  // namespace qev::harness::detail
