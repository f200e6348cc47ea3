#include "selfcheck/harness/check.hpp"

#include <cstdint>
#include <string>

#include "qev/platform/internal/duration_text.hpp"
#include "selfcheck/harness/escape.hpp"

namespace qev::harness {

void fail(std::string message, std::source_location where) {
  throw CaseFailure(message, where);
}

std::string quote(std::string_view text) {
  return "\"" + detail::backslash_escape(text, detail::EscapeDialect::kC) + "\"";
}

std::string show_duration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  // Work on the magnitude as unsigned so that the most negative value is fine.
  const std::uint64_t ns =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
  return (count < 0 ? "-" : "") +
         platform::duration_text(ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec));
}

}  // namespace qev::harness
