// No case can be lost: every case function declared in a module's
// <module>_cases.hpp is registered, every one defined in its _cases.cpp is
// declared, and every registered name is a declared case or one spelled out
// in the registry for a shared function.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "file_test_support.hpp"
#include "selfcheck/registry.hpp"

namespace {

namespace fs = std::filesystem;

struct Declared {
  std::string name;  // relative to qev, as the registry spells it
  std::string where;
};

// The files of the library's modules whose names end in `suffix`.
std::vector<fs::path> case_files(const std::string& suffix) {
  std::vector<fs::path> files;
  for (const auto& entry :
       fs::recursive_directory_iterator(fs::path(QEV_SOURCE_DIR) / "src" / "qev")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The functions without parameters declared (`void name();`) or defined
// (`void name() {`) at the top level of a `namespace qev::<path>::tests`,
// outside any unnamed namespace in it.
std::vector<Declared> case_functions(const fs::path& file, const std::regex& function) {
  static const std::regex opens(R"(^namespace qev::([\w:]+::tests) \{$)");
  std::vector<Declared> found;
  std::string tests_namespace;
  int unnamed_depth = 0;
  int line_number = 0;
  std::istringstream lines(test_support::read_text(file));
  for (std::string line; std::getline(lines, line);) {
    ++line_number;
    std::smatch match;
    if (std::regex_match(line, match, opens)) {
      tests_namespace = match[1];
    } else if (line == "namespace {") {
      ++unnamed_depth;
    } else if (line == "}  // namespace") {
      --unnamed_depth;
    } else if (line.starts_with("}  // namespace qev::")) {
      tests_namespace.clear();
    } else if (!tests_namespace.empty() && unnamed_depth == 0 &&
               std::regex_match(line, match, function)) {
      found.push_back({tests_namespace + "::" + match[1].str(),
                       fs::path(file).lexically_relative(QEV_SOURCE_DIR).generic_string() + ":" +
                           std::to_string(line_number)});
    }
  }
  return found;
}

std::vector<Declared> all_of(const std::string& suffix, const std::regex& function) {
  std::vector<Declared> all;
  for (const fs::path& file : case_files(suffix)) {
    for (Declared& d : case_functions(file, function)) all.push_back(std::move(d));
  }
  return all;
}

TEST(RegistryCases, EveryDeclaredCaseIsRegisteredAndEveryRegisteredOneDeclared) {
  const std::vector<Declared> declared = all_of("_cases.hpp", std::regex(R"(^void (\w+)\(\);$)"));
  ASSERT_FALSE(declared.empty());
  const std::string registry =
      test_support::read_text(fs::path(QEV_SOURCE_DIR) / "src" / "selfcheck" / "registry.cpp");
  ASSERT_FALSE(registry.empty());

  std::set<std::string> registered;
  for (const auto& c : qev::registry::cases()) registered.insert(std::string(c.name));
  std::set<std::string> declared_names;
  for (const Declared& d : declared) {
    declared_names.insert(d.name);
    // A function that runs under other names is named in the registry's
    // macros as "&<name>}" instead.
    const bool behind_other_names = registry.find("&" + d.name + "}") != std::string::npos;
    EXPECT_TRUE(registered.contains(d.name) || behind_other_names)
        << d.where << ": case " << d.name << " is declared but not registered: add REGISTER_CASE("
        << d.name << ") to src/selfcheck/registry.cpp";
  }
  for (const std::string& name : registered) {
    EXPECT_TRUE(declared_names.contains(name) ||
                registry.find("\"" + name + "\"") != std::string::npos)
        << "registered case " << name << " is declared in no _cases.hpp";
  }
}

TEST(RegistryCases, EveryDefinedCaseIsDeclared) {
  std::set<std::string> declared;
  for (const Declared& d : all_of("_cases.hpp", std::regex(R"(^void (\w+)\(\);$)")))
    declared.insert(d.name);
  const std::vector<Declared> defined = all_of("_cases.cpp", std::regex(R"(^void (\w+)\(\) \{.*)"));
  ASSERT_FALSE(defined.empty());
  for (const Declared& d : defined) {
    EXPECT_TRUE(declared.contains(d.name))
        << d.where << ": case " << d.name
        << " is defined but declared in no _cases.hpp, so it is never registered";
  }
}

}  // namespace
