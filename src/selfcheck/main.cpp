// The self-check executable: hands the registry of cases to the harness, with
// the versions its reports name, and ends with the harness's status.
#include <sqlite3.h>

#include "selfcheck/harness/runner.hpp"
#include "selfcheck/registry.hpp"

// The build defines QEV_VERSION from the project's version.
static_assert(sizeof(QEV_VERSION) > 1, "QEV_VERSION names the program's version");

int main(int argc, char** argv) {
  const qev::harness::About about{"zib-selfcheck", QEV_VERSION, {{"SQLite", sqlite3_libversion()}}};
  qev::harness::run_main(qev::registry::cases(), argc, argv, about);
}
