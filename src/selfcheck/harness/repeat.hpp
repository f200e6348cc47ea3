// --repeat and --until-fail: the lines between repetitions, and each case's
// count of passed and failed runs at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "selfcheck/harness/case.hpp"
#include "selfcheck/harness/options.hpp"
#include "selfcheck/harness/report.hpp"

namespace qev::harness::detail {

// The shuffle seed of the repetition after one shuffled with `seed`: a fixed
// function of it, so that a run given --shuffle-seed repeats the same orders.
std::uint64_t next_repetition_seed(std::uint64_t seed) noexcept;

class RepeatTally {
 public:
  // The cases in the order the tally lists them.
  explicit RepeatTally(std::span<const Case> cases);

  void add(const CaseResult& result);

  struct Count {
    std::string_view name;
    std::size_t passed = 0;
    std::size_t failed = 0;
  };
  const std::vector<Count>& counts() const { return counts_; }

 private:
  std::vector<Count> counts_;
};

// Announces repetition `index` (from 1) of `total` (0: until a failure).
// Pretty and terse: "repetition 2 of 3" on a line of its own, after a blank
// line; json: {"type":"repetition","event":"started","index":2,"of":3}.
void report_repetition(std::ostream& out, Format format, std::size_t index, std::size_t total);

// The tally after `repetitions` repetitions. Pretty and terse:
//   runs per case over 3 repetitions:
//       NAME: 2 passed, 1 failed
//   result over 3 repetitions: 5 passed, 1 failed
// json: {"type":"test","event":"runs","name":...,"passed":2,"failed":1} per
// case, then {"type":"repeat","event":"ok"|"failed","repetitions":3,
// "passed":5,"failed":1}.
void report_tally(std::ostream& out, Format format, const RepeatTally& tally,
                  std::size_t repetitions);

}  // namespace qev::harness::detail
