// Other local names; the same name outside an anonymous namespace is no one's
// own.
namespace {

constexpr int kOther = 3;

}  // namespace

namespace fixture {
int visible(long x) {
  return static_cast<int>(x) + kOther;
}
}  // namespace fixture
