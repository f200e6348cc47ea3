// The self-check executable: hands the registry of cases to the harness and
// ends with the harness's status.
#include "harness/runner.hpp"
#include "registry.hpp"

int main(int argc, char** argv) { harness::run_main(registry::cases(), argc, argv); }
