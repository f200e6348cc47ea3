#include "selfcheck/harness/junit.hpp"

namespace qev::harness::detail {

namespace {

struct StringSink {
  std::string& out;
  void put(std::string_view part) { out += part; }
};

}  // namespace

std::string junit_case(const CaseResult& result) {
  std::string out;
  StringSink sink{out};
  junit_parts::testcase_start(sink, result.name, result.elapsed);
  if (result.where) {
    sink.put(" file=\"");
    junit_parts::escaped(sink, result.where->file_name());
    sink.put("\" line=\"");
    junit_parts::number(sink, result.where->line());
    sink.put("\"");
  }
  if (result.passed) {
    sink.put("/>\n");
    return out;
  }
  std::string_view first_line = result.message;
  first_line = first_line.substr(0, first_line.find('\n'));
  sink.put(">\n      <failure type=\"failure\" message=\"");
  junit_parts::escaped(sink, first_line);
  sink.put("\">");
  junit_parts::escaped(sink, result.message);
  sink.put("</failure>\n    </testcase>\n");
  return out;
}

std::string junit_document(std::string_view suite_name, std::span<const CaseResult> results,
                           std::chrono::nanoseconds elapsed) {
  JunitCounts counts{results.size(), 0, 0, elapsed};
  for (const CaseResult& result : results) counts.failures += result.passed ? 0 : 1;
  std::string out;
  StringSink sink{out};
  junit_open(sink, suite_name, counts);
  for (const CaseResult& result : results) out += junit_case(result);
  junit_close(sink);
  return out;
}

}  // namespace qev::harness::detail
