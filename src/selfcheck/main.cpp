// The self-check executable: hands the registry of cases to the harness and
// ends with the harness's status.
#include "selfcheck/harness/runner.hpp"
#include "selfcheck/registry.hpp"

int main(int argc, char** argv) {
  qev::harness::run_main(qev::registry::cases(), argc, argv);
}
