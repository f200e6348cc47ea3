/*
 * Renders the results of a finished run as one XML document, streaming it in a single pass after a
 * first pass has counted the failures. Names and messages go through xml_escape and times through
 * seconds_text. Stream errors are not examined here, so the caller has to test the stream
 * afterwards.
 */
#include "harness/junit.hpp"

#include <cstddef>

#include "harness/escape.hpp"

namespace harness::detail {

void write_junit(std::ostream& os, std::string_view suite_name, std::span<const CaseResult> results,
                 std::chrono::nanoseconds elapsed) {
  std::size_t failures = 0;
  for (const CaseResult& result : results) failures += result.passed ? 0 : 1;
  // Shared by both outer elements, since the document has just one suite and their totals are
  // equal.
  const std::string counts = " tests=\"" + std::to_string(results.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"0\" skipped=\"0\" time=\"" +
                             seconds_text(elapsed, 3) + "\"";
  const std::string suite = xml_escape(suite_name);
  os << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     << "<testsuites name=\"" << suite << "\"" << counts << ">\n"
     << "  <testsuite name=\"" << suite << "\"" << counts << ">\n";
  for (const CaseResult& result : results) {
    // Stays empty when the name has no "::"; the whole name is then the case's name.
    std::string_view classname;
    std::string_view name = result.name;
    if (std::size_t split = name.rfind("::"); split != std::string_view::npos) {
      classname = name.substr(0, split);
      name = name.substr(split + 2);
    }
    os << "    <testcase classname=\"" << xml_escape(classname) << "\" name=\"" << xml_escape(name)
       << "\" time=\"" << seconds_text(result.elapsed, 3) << "\"";
    if (result.passed) {
      os << "/>\n";
      continue;
    }
    std::string_view first_line = result.message;
    // The attribute carries only the first line, while the element body below holds the full
    // message. Without a newline, find returns npos and substr keeps everything.
    first_line = first_line.substr(0, first_line.find('\n'));
    os << ">\n      <failure type=\"failure\" message=\"" << xml_escape(first_line) << "\">"
       << xml_escape(result.message) << "</failure>\n    </testcase>\n";
  }
  os << "  </testsuite>\n</testsuites>\n";
}

}  // namespace harness::detail
