// The repository's own source files outside the platform layer, for the
// tests that check a rule only the platform layer may break. The platform
// layer is every folder named "platform": the library's (src/qev/platform),
// the self-check's (src/selfcheck/platform) and the tests' own
// (tests/support/platform).
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The C++ sources and headers below `root`/`top` for each of `tops` (a
// missing one is skipped), leaving out everything below a folder named
// "platform".
inline std::vector<std::filesystem::path> sources_outside_platform(
    const std::filesystem::path& root, std::initializer_list<const char*> tops) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const char* top : tops) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const fs::path& path = entry.path();
      if (!entry.is_regular_file()) continue;
      const fs::path ext = path.extension();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc") continue;
      // Compared by components: on Windows the iterator joins with "\\"
      // below a root spelled with "/".
      const fs::path relative = path.lexically_relative(root);
      if (std::find(relative.begin(), relative.end(), fs::path("platform")) != relative.end()) {
        continue;
      }
      files.push_back(path);
    }
  }
  return files;
}

// Each line of `file` that `matches` (a predicate on the line's text) holds
// for, as "FILE:NUMBER: TEXT".
template <class Matches>
std::vector<std::string> matching_lines(const std::filesystem::path& file, Matches matches) {
  std::vector<std::string> hits;
  std::ifstream in(file);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (matches(std::string_view(line)))
      hits.push_back(file.string() + ":" + std::to_string(number) + ": " + line);
  }
  return hits;
}

}  // namespace test_support
