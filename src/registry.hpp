// The fixed registry of named cases, in ascending byte order of their names.
#pragma once

#include <span>

#include "harness/case.hpp"

namespace registry {

std::span<const harness::Case> cases();

}  // namespace registry
