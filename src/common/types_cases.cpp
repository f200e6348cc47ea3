/*
 * Checks that the capsule perch keeps its lowercase spelling in JSON and reads back unchanged.
 */
#include "common/types_cases.hpp"

#include <string>

#include "common/types.hpp"
#include "harness/check.hpp"

namespace common::types::tests {

void perch_state_capsule_roundtrips_as_lowercase() {
  const InfoJson info("alpha", "capsule", 42, "sid", PerchState::Capsule, std::nullopt);
  const std::string json = to_json(info);
  // Looks at the raw text, since a round trip alone would accept any spelling.
  CASE_CHECK(json.find("\"state\":\"capsule\"") != std::string::npos, "json was: ", json);
  const InfoJson back = CASE_MUST(parse_info_json(json));
  CASE_CHECK_EQ(back.state, PerchState::Capsule);
}

}  // namespace common::types::tests
