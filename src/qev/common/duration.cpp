/*
 * Turns a Duration into text by passing both fields to duration_text().
 */
#include "qev/common/duration.hpp"

#include "qev/platform/internal/duration_text.hpp"

namespace qev::common {

std::string diagnostic(const Duration& d) {
  return platform::duration_text(d.secs, d.nanos);
}

}  // namespace qev::common
