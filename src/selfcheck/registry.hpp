// The fixed registry of named cases, in ascending byte order of their names.
#pragma once

#include <span>

#include "selfcheck/harness/case.hpp"

namespace qev::registry {

std::span<const harness::Case> cases();

}  // namespace qev::registry
