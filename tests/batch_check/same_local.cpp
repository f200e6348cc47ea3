// Keeps a name that clean.cpp keeps as well, with another parameter type.
#include <string>

namespace {

std::string shared_helper(long x) {
  return std::to_string(x);
}

}  // namespace

std::string calls(long x) {
  return shared_helper(x);
}
