// Keeps its macro and its local names to itself.
#include <string>

#define CLEAN_TWICE(x) ((x)*2)

namespace {

struct Local {
  int value = CLEAN_TWICE(1);
};

[[nodiscard]] std::string shared_helper(int x) {
  return std::to_string(x);
}

}  // namespace

static int file_counter = 0;

namespace fixture {
int visible(int x) {
  return CLEAN_TWICE(x) + file_counter + Local{}.value;
}
}  // namespace fixture

#undef CLEAN_TWICE
