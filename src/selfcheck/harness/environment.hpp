// Where a run happens, as its reports give it: the program and the versions
// it was built with, the machine (platform/system_facts.hpp), the temporary
// directory and its file system, the number of threads and the shuffle seed.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "selfcheck/harness/options.hpp"

namespace qev::harness {

// A library the program names beside its own version: {"SQLite", "3.53.4"}.
struct Component {
  std::string_view name;
  std::string_view version;
};

// What only the program knows about itself, handed to the runner by the
// process entry. The texts must live as long as the run.
struct About {
  std::string_view program;  // "zib-selfcheck"; empty: the executable's file name
  std::string_view version;  // "0.1.0"; empty: "unknown"
  std::vector<Component> components;
};

}  // namespace qev::harness

namespace qev::harness::detail {

// "zib-selfcheck 0.1.0 (SQLite 3.53.4)", with `fallback_name` for an About
// without a program name.
std::string version_line(const About& about, std::string_view fallback_name);

// One fact: a name as JSON and JUnit give it ("os_version") and its text.
struct Fact {
  std::string name;
  std::string value;
  bool number = false;  // JSON writes it unquoted
};

struct RunEnvironment {
  std::string headline;     // the pretty format's first line
  std::string temp_line;    // and its second
  std::vector<Fact> facts;  // every fact, in the order JSON and JUnit give them
};

// Gathers the facts, reading the machine's afresh. Never fails: a fact that
// cannot be had reads "unknown".
RunEnvironment gather_environment(const About& about, std::string_view fallback_name,
                                  unsigned threads, std::optional<std::uint64_t> seed);

// Pretty and terse: the two lines. json: one event,
// {"type":"environment","event":"facts","program":...,...}.
void report_environment(std::ostream& out, Format format, const RunEnvironment& environment);

// The facts as JUnit <property> names and values.
std::vector<std::pair<std::string, std::string>> environment_properties(
    const RunEnvironment& environment);

}  // namespace qev::harness::detail
