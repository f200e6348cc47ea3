#include "selfcheck/harness/environment.hpp"

#include <cctype>

#include "qev/platform/internal/path.hpp"
#include "selfcheck/harness/escape.hpp"
#include "selfcheck/harness/put.hpp"
#include "selfcheck/platform/system_facts.hpp"
#include "selfcheck/platform/temp_dir.hpp"

namespace qev::harness::detail {

namespace {

std::string_view version_or_unknown(std::string_view version) {
  return version.empty() ? std::string_view("unknown") : version;
}

// "sqlite_version" for "SQLite".
std::string component_fact_name(std::string_view name) {
  std::string text;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    text += std::isalnum(u) != 0 ? static_cast<char>(std::tolower(u)) : '_';
  }
  return text + "_version";
}

struct TempDir {
  std::string path;
  std::string file_system;
};

TempDir temp_dir_facts() {
  auto temp = selfcheck::platform::temp_directory();
  if (!temp) {
    const std::string why = "unknown (" + temp.error().code.message() + ")";
    return {temp.error().directory.empty() ? why : temp.error().directory, why};
  }
  return {platform::path_to_display(*temp), selfcheck::platform::file_system_type(*temp)};
}

// "Linux 6.1.0-18-amd64 x86_64"; under Wine
// "Windows 10.0.19045 (Wine 8.0 on Linux 6.1.0-18-amd64) x86_64".
std::string system_text(const selfcheck::platform::SystemFacts& system) {
  std::string text = concat({system.os_name, " ", system.os_version});
  if (system.wine_version) {
    text += concat(
        {" (Wine ", *system.wine_version, " on ", system.wine_host.value_or("unknown"), ")"});
  }
  return concat({text, " ", system.arch});
}

}  // namespace

std::string version_line(const About& about, std::string_view fallback_name) {
  std::string text = concat({about.program.empty() ? fallback_name : about.program, " ",
                             version_or_unknown(about.version)});
  for (std::size_t i = 0; i < about.components.size(); ++i) {
    const Component& component = about.components[i];
    text +=
        concat({i == 0 ? " (" : ", ", component.name, " ", version_or_unknown(component.version)});
  }
  if (!about.components.empty()) text += ')';
  return text;
}

RunEnvironment gather_environment(const About& about, std::string_view fallback_name,
                                  unsigned threads, std::optional<std::uint64_t> seed) {
  const selfcheck::platform::SystemFacts system = selfcheck::platform::system_facts();
  const TempDir temp = temp_dir_facts();
  RunEnvironment environment;
  const std::string thread_count = std::to_string(threads);
  environment.headline = concat({version_line(about, fallback_name), " on ", system_text(system),
                                 ", ", thread_count, threads == 1 ? " thread" : " threads"});
  environment.temp_line = concat({"temporary directory ", temp.path, " (", temp.file_system, ")"});

  std::vector<Fact>& facts = environment.facts;
  facts.push_back({"program", std::string(about.program.empty() ? fallback_name : about.program)});
  facts.push_back({"version", std::string(version_or_unknown(about.version))});
  for (const Component& component : about.components) {
    facts.push_back(
        {component_fact_name(component.name), std::string(version_or_unknown(component.version))});
  }
  facts.push_back({"os", system.os_name});
  facts.push_back({"os_version", system.os_version});
  if (system.wine_version) {
    facts.push_back({"wine_version", *system.wine_version});
    facts.push_back({"wine_host", system.wine_host.value_or("unknown")});
  }
  facts.push_back({"arch", system.arch});
  facts.push_back({"temp_dir", temp.path});
  facts.push_back({"temp_fs", temp.file_system});
  facts.push_back({"threads", thread_count, true});
  if (seed) facts.push_back({"shuffle_seed", std::to_string(*seed), true});
  return environment;
}

void report_environment(std::ostream& out, Format format, const RunEnvironment& environment) {
  if (format != Format::kJson) {
    put(out, concat({environment.headline, "\n", environment.temp_line, "\n"}));
    out.flush();
    return;
  }
  std::string text = R"({"type":"environment","event":"facts")";
  for (const Fact& fact : environment.facts) {
    text += concat({",\"", fact.name, "\":"});
    text += fact.number ? fact.value : concat({"\"", json_escape(fact.value), "\""});
  }
  put(out, text + "}\n");
  out.flush();
}

std::vector<std::pair<std::string, std::string>> environment_properties(
    const RunEnvironment& environment) {
  std::vector<std::pair<std::string, std::string>> properties;
  properties.reserve(environment.facts.size());
  for (const Fact& fact : environment.facts) properties.emplace_back(fact.name, fact.value);
  return properties;
}

}  // namespace qev::harness::detail
