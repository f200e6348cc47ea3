#include "platform/read.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace platform {
namespace {

std::error_code last_errno() {
  // Some C libraries leave errno at zero for a failed stream operation; say
  // at least that it was an I/O error.
  const int code = errno != 0 ? errno : EIO;
  return std::error_code(code, std::generic_category());
}

std::expected<std::string, std::error_code> read_all(std::FILE* stream) {
  std::string out;
  char buffer[8192];
  for (;;) {
    errno = 0;
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stream);
    out.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(stream)) return std::unexpected(last_errno());
      return out;
    }
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  errno = 0;
#ifdef _WIN32
  std::unique_ptr<std::FILE, FileCloser> file(_wfopen(path.c_str(), L"rb"));
#else
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
#endif
  if (!file) return std::unexpected(last_errno());
  return read_all(file.get());
}

std::expected<std::string, std::error_code> read_standard_input() {
#ifdef _WIN32
  // The C runtime opens standard input in text mode, which would turn CR LF
  // into LF and stop at a Ctrl-Z byte.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  return read_all(stdin);
}

}  // namespace platform
