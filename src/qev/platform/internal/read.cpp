#include "qev/platform/internal/read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "qev/platform/internal/file_error.hpp"
#include "qev/platform/internal/regular_file.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace qev::platform {
namespace {

constexpr std::size_t kChunk = std::size_t{64} * 1024;

std::error_code too_large() {
  return make_error_code(FileErrc::too_large);
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  auto file = RegularFile::open_to_read(path);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  if (*size > max_bytes) return std::unexpected(too_large());

  // The length is only a hint: the file may grow or shrink while it is read.
  std::string out;
  out.reserve(static_cast<std::size_t>(*size));
  for (;;) {
    const std::size_t room = std::max<std::size_t>(out.capacity() - out.size(), kChunk);
    const std::size_t old = out.size();
    out.resize(old + room);
    auto n = file->read(out.data() + old, room);
    if (!n) return std::unexpected(n.error());
    out.resize(old + *n);
    if (out.size() > max_bytes) return std::unexpected(too_large());
    if (*n == 0) return out;
  }
}

std::expected<std::string, std::error_code> read_standard_input(std::size_t max_bytes) {
#ifdef _WIN32
  // The C runtime opens standard input in text mode, which would turn CR LF
  // into LF and stop at a Ctrl-Z byte.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::string out;
  char buffer[8192];
  for (;;) {
    errno = 0;
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    out.append(buffer, n);
    if (out.size() > max_bytes) return std::unexpected(too_large());
    if (n < sizeof buffer) {
      if (std::ferror(stdin)) return std::unexpected(last_errno());
      return out;
    }
  }
}

}  // namespace qev::platform
