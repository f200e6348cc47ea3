#include "qev/live/wrapper/echo_fire.hpp"

#include <system_error>

namespace qev::live::wrapper::echo_fire {
namespace {

namespace fs = std::filesystem;

struct Printer {
  std::string operator()(const Fire&) const { return "Fire"; }
  std::string operator()(const SkipNoSentinel&) const { return "SkipNoSentinel"; }
  std::string operator()(const SkipSentinelFresh& fresh) const {
    return "SkipSentinelFresh { remaining: " + common::diagnostic(fresh.remaining) + " }";
  }
};

}  // namespace

std::string diagnostic(const EchoFireDecision& decision) {
  return std::visit(Printer{}, decision);
}

common::Duration age_at(platform::WallClock::time_point created,
                        platform::WallClock::time_point now) {
  if (created > now) return common::Duration::max();
  return common::Duration::from_chrono(now - created);
}

std::optional<common::Duration> sentinel_age(const fs::path& sentinel) {
  auto created = platform::file_creation_time(sentinel);
  if (!created) return std::nullopt;
  return age_at(*created, platform::wall_now());
}

EchoFireDecision decision_for_age(common::Duration age, common::Duration window) {
  if (age >= window) return Fire{};
  return SkipSentinelFresh{common::saturating_sub(window, age)};
}

EchoFireDecision fire_decision(const fs::path& sentinel, common::Duration window) {
  std::error_code ec;
  const fs::file_status status = fs::status(sentinel, ec);
  if (ec || !fs::exists(status)) return SkipNoSentinel{};
  const std::optional<common::Duration> age = sentinel_age(sentinel);
  if (!age) return Fire{};
  return decision_for_age(*age, window);
}

bool should_fire(const fs::path& sentinel, common::Duration window) {
  return std::holds_alternative<Fire>(fire_decision(sentinel, window));
}

}  // namespace qev::live::wrapper::echo_fire
