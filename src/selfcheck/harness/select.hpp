// Which cases a run executes, and in which order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "selfcheck/harness/case.hpp"
#include "selfcheck/harness/options.hpp"

namespace qev::harness::detail {

// The cases the filters and skips of `options` select, in registry order.
// Each registry entry appears at most once, however many filters it matches.
std::vector<Case> select_cases(std::span<const Case> cases, const Options& options);

// Reorders `cases` by a permutation that depends only on `seed` and the
// number of cases, so that the same seed repeats the same order anywhere.
void shuffle_cases(std::vector<Case>& cases, std::uint64_t seed);

// A seed for a --shuffle run without --shuffle-seed.
std::uint64_t fresh_seed();

}  // namespace qev::harness::detail
