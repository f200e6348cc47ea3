#include "support/platform/file_mask.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qev::platform {

#ifdef _WIN32

ScopedFileMask::ScopedFileMask(unsigned) {}
ScopedFileMask::~ScopedFileMask() = default;
bool ScopedFileMask::supported() {
  return false;
}

#else

ScopedFileMask::ScopedFileMask(unsigned mask)
    : previous_(static_cast<unsigned>(::umask(static_cast<mode_t>(mask)))) {}
ScopedFileMask::~ScopedFileMask() {
  ::umask(static_cast<mode_t>(previous_));
}
bool ScopedFileMask::supported() {
  return true;
}

#endif

}  // namespace qev::platform
