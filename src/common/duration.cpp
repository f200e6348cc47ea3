/*
 * Formats a duration as diagnostic text by handing its seconds and nanoseconds to the platform
 * layer.
 */
#include "common/duration.hpp"

#include "platform/duration_text.hpp"

namespace common {

std::string diagnostic(const Duration& d) {
  return platform::duration_text(d.secs, d.nanos);
}

}  // namespace common
