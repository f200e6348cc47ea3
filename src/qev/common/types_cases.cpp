#include "qev/common/types_cases.hpp"

#include <string>

#include "qev/common/types.hpp"
#include "selfcheck/harness/check.hpp"

namespace qev::common::types::tests {

void perch_state_capsule_roundtrips_as_lowercase() {
  const InfoJson info("alpha", "capsule", 42, "sid", PerchState::Capsule, std::nullopt);
  const std::string json = to_json(info);
  CASE_CHECK(json.find("\"state\":\"capsule\"") != std::string::npos, "json was: ", json);
  const InfoJson back = CASE_MUST(parse_info_json(json));
  CASE_CHECK_EQ(back.state, PerchState::Capsule);
}

}  // namespace qev::common::types::tests
