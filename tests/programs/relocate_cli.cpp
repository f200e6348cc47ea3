// Relocates a log the way the live wrapper does, for tests that need a
// process of its own: one whose file size is limited, so that the copy is
// cut short part-way.
//
//   relocate_cli [--file-size-limit BYTES] SOURCE DEST_DIR FILE_NAME
//
// Exits 0 once relocate_log_file() returned (it reports nothing), 2 for a
// bad command line, 3 when the limit cannot be set.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qev/live/start.hpp"
#include "qev/platform/internal/path.hpp"
#include "support/platform/special_files.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--file-size-limit") {
    if (!qev::platform::limit_file_size(std::stoull(std::string(args[1])))) return 3;
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 3) return 2;
  qev::live::start::relocate_log_file(qev::platform::path_from_utf8(args[0]).value(),
                                      qev::platform::path_from_utf8(args[1]).value(), args[2]);
  return 0;
}
