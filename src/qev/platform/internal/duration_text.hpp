// The one text form of a span of time, shared by failure messages of the
// case runner and of the modules. Portable code; it lives here because the
// runner may depend on this layer and on nothing above it.
#pragma once

#include <cstdint>
#include <string>

namespace qev::platform {

// `secs` seconds plus `nanos` (0 to 999'999'999) nanoseconds. Below a second
// in the largest fitting unit ("250ms", "1.5us", "12ns"); up to a minute in
// seconds ("1.5s", "60s"); above that in hours, minutes and seconds, leaving
// out zero parts ("15m", "1h 2m 3s", "1m 0.5s"). Zero is "0s". Fractions keep
// every significant digit down to the nanosecond and no trailing zeros.
std::string duration_text(std::uint64_t secs, std::uint32_t nanos);

}  // namespace qev::platform
