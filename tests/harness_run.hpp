// Runs the case runner in this process on a registry of a test's own and
// keeps what it printed.
#pragma once

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "selfcheck/harness/runner.hpp"

namespace test_support {

struct RunOutput {
  int status = -1;
  std::string out;
  std::string err;
};

inline RunOutput run_cases(std::span<const qev::harness::Case> cases,
                           const std::vector<std::string>& args, const char* suite) {
  std::ostringstream out;
  std::ostringstream err;
  RunOutput run;
  run.status = qev::harness::run(cases, args, out, err, suite);
  run.out = out.str();
  run.err = err.str();
  return run;
}

}  // namespace test_support
