/*
 * Copies with CopyFileW on Windows, after its own same-file check, and with std::filesystem
 * elsewhere.
 */
#include "platform/file_copy.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform {

namespace fs = std::filesystem;

bool copy_file_replacing(const fs::path& from, const fs::path& to, std::error_code& ec) {
  // The caller may pass in an error left by an earlier step; success must not report it.
  ec.clear();
#ifdef _WIN32
  // Same file: both names open one file with the same volume and index.
  const auto identity = [](const fs::path& p, BY_HANDLE_FILE_INFORMATION& info) {
    // Access 0 queries metadata without asking to read or write; the backup flag lets directories
    // open too.
    HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  // A `to` that does not exist yet fails identity(), so the copy goes ahead; a missing `from` is
  // then reported by CopyFileW.
  if (identity(from, a) && identity(to, b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow) {
    ec = std::make_error_code(std::errc::file_exists);
    return false;
  }
  // FALSE turns off fail-if-exists, so an existing target is overwritten.
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return false;
  }
  return true;
#else
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
#endif
}

}  // namespace platform
