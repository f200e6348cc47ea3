#include "selfcheck/harness/color.hpp"

#include <optional>
#include <string>

#include "qev/platform/internal/env.hpp"

namespace qev::harness::detail {

namespace {

// The value, with "\xff" standing for one that is set but not Unicode;
// nullopt when absent.
std::optional<std::string> env_value(std::string_view name) {
  if (auto value = platform::get_env(name)) return value;
  if (platform::has_env(name)) return std::string("\xff");
  return std::nullopt;
}

}  // namespace

ColorEnv read_color_env() {
  const std::optional<std::string> no_color = env_value("NO_COLOR");
  const std::optional<std::string> force = env_value("CLICOLOR_FORCE");
  return {no_color && !no_color->empty(), force && !force->empty() && *force != "0"};
}

bool use_color(ColorChoice choice, selfcheck::platform::Terminal sink, const ColorEnv& env) {
  if (sink == selfcheck::platform::Terminal::kNoEscapes) return false;
  switch (choice) {
    case ColorChoice::kAlways:
      return true;
    case ColorChoice::kNever:
      return false;
    case ColorChoice::kAuto:
      break;
  }
  if (env.no_color) return false;
  if (env.clicolor_force) return true;
  return sink == selfcheck::platform::Terminal::kEscapes;
}

}  // namespace qev::harness::detail
