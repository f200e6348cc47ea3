#include "selfcheck/harness/select.hpp"

#include <chrono>
#include <random>
#include <string_view>
#include <utility>

namespace qev::harness::detail {

namespace {

bool matches(std::string_view name, std::string_view text, bool exact) {
  return exact ? name == text : name.find(text) != std::string_view::npos;
}

bool matches_any(std::string_view name, const std::vector<std::string>& texts, bool exact) {
  for (const std::string& text : texts) {
    if (matches(name, text, exact)) return true;
  }
  return false;
}

// SplitMix64: tiny, well mixed, and fully defined here, unlike the
// distributions and std::shuffle of the standard library.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Uniform in [0, bound) by rejection, so that no index is favoured.
std::uint64_t below(std::uint64_t& state, std::uint64_t bound) {
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  std::uint64_t value = 0;
  do {
    value = next_random(state);
  } while (value >= limit);
  return value % bound;
}

}  // namespace

std::vector<Case> select_cases(std::span<const Case> cases, const Options& options) {
  std::vector<Case> selected;
  for (const Case& c : cases) {
    if (!options.filters.empty() && !matches_any(c.name, options.filters, options.exact)) continue;
    if (matches_any(c.name, options.skips, options.exact)) continue;
    selected.push_back(c);
  }
  return selected;
}

void shuffle_cases(std::vector<Case>& cases, std::uint64_t seed) {
  std::uint64_t state = seed;
  for (std::size_t i = cases.size(); i > 1; --i) {
    std::swap(cases[i - 1], cases[below(state, i)]);
  }
}

std::uint64_t fresh_seed() {
  std::random_device device;
  std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  // random_device may be deterministic on some platforms; mix in the clock.
  seed ^= static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  return seed;
}

}  // namespace qev::harness::detail
