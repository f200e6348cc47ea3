// Random lowercase letters and digits, for names of scratch files and
// directories that must not collide with those of a concurrent run.
#pragma once

#include <cstddef>
#include <string>

namespace qev::harness {

// `length` characters from a-z and 0-9, from a generator seeded once per
// thread from std::random_device.
std::string random_text(std::size_t length = 12);

}  // namespace qev::harness
