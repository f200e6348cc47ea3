// The process's file-creation mask, for tests of the modes the library gives
// what it creates.
#pragma once

namespace qev::platform {

// Sets the file-creation mask (umask) for the life of the object and puts
// the previous one back at its end. The mask belongs to the process: hold
// it only in a test that runs alone. Windows has no mask; there the object
// does nothing and supported() is false.
class ScopedFileMask {
 public:
  explicit ScopedFileMask(unsigned mask);
  ~ScopedFileMask();
  ScopedFileMask(const ScopedFileMask&) = delete;
  ScopedFileMask& operator=(const ScopedFileMask&) = delete;

  static bool supported();

 private:
  unsigned previous_ = 0;
};

}  // namespace qev::platform
