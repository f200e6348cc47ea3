#include "selfcheck/harness/random_text.hpp"

#include <random>

namespace qev::harness {

std::string random_text(std::size_t length) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string text;
  text.reserve(length);
  for (std::size_t i = 0; i < length; ++i) text += kAlphabet[pick(rng)];
  return text;
}

}  // namespace qev::harness
