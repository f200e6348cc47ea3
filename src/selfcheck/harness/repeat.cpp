#include "selfcheck/harness/repeat.hpp"

#include <algorithm>
#include <string>

#include "selfcheck/harness/escape.hpp"
#include "selfcheck/harness/put.hpp"

namespace qev::harness::detail {

std::uint64_t next_repetition_seed(std::uint64_t seed) noexcept {
  // One step of splitmix64: distinct seeds stay distinct.
  std::uint64_t z = seed + 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

RepeatTally::RepeatTally(std::span<const Case> cases) {
  counts_.reserve(cases.size());
  for (const Case& c : cases) counts_.push_back({c.name});
}

void RepeatTally::add(const CaseResult& result) {
  const auto it = std::find_if(counts_.begin(), counts_.end(),
                               [&](const Count& count) { return count.name == result.name; });
  if (it == counts_.end()) return;
  ++(result.passed ? it->passed : it->failed);
}

void report_repetition(std::ostream& out, Format format, std::size_t index, std::size_t total) {
  const std::string of = total == 0 ? std::string() : std::to_string(total);
  if (format == Format::kJson) {
    put(out, concat({R"({"type":"repetition","event":"started","index":)", std::to_string(index),
                     of.empty() ? "" : R"(,"of":)", of, "}\n"}));
  } else {
    put(out, concat({index == 1 ? "" : "\n", "repetition ", std::to_string(index),
                     of.empty() ? "" : " of ", of, "\n"}));
  }
  out.flush();
}

void report_tally(std::ostream& out, Format format, const RepeatTally& tally,
                  std::size_t repetitions) {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::string text;
  const std::string reps = std::to_string(repetitions);
  const std::string_view noun = repetitions == 1 ? " repetition" : " repetitions";
  const bool json = format == Format::kJson;
  if (!json) text = concat({"\nruns per case over ", reps, noun, ":\n"});
  for (const RepeatTally::Count& count : tally.counts()) {
    passed += count.passed;
    failed += count.failed;
    const std::string p = std::to_string(count.passed);
    const std::string f = std::to_string(count.failed);
    text += json ? concat({R"({"type":"test","event":"runs","name":")", json_escape(count.name),
                           R"(","passed":)", p, R"(,"failed":)", f, "}\n"})
                 : concat({"    ", count.name, ": ", p, " passed, ", f, " failed\n"});
  }
  const std::string p = std::to_string(passed);
  const std::string f = std::to_string(failed);
  text += json
              ? concat({R"({"type":"repeat","event":")", failed == 0 ? "ok" : "failed",
                        R"(","repetitions":)", reps, R"(,"passed":)", p, R"(,"failed":)", f, "}\n"})
              : concat({"result over ", reps, noun, ": ", p, " passed, ", f, " failed\n"});
  put(out, text);
  out.flush();
}

}  // namespace qev::harness::detail
