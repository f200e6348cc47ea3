#include "qev/zib/resume.hpp"

#include <algorithm>

namespace qev::zib::resume {

bool is_worker_perch(std::string_view agent_id) {
  constexpr std::string_view kMarker = "-w";
  const std::size_t marker = agent_id.rfind(kMarker);
  if (marker == std::string_view::npos || marker == 0) return false;
  const std::string_view number = agent_id.substr(marker + kMarker.size());
  return !number.empty() &&
         std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace qev::zib::resume
