// The self-check executable: hands the registry of cases to the harness, with
// the versions its reports name, and ends with the harness's status.
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "selfcheck/harness/runner.hpp"
#include "selfcheck/registry.hpp"

// The build defines QEV_VERSION from the project's version.
static_assert(sizeof(QEV_VERSION) > 1, "QEV_VERSION names the program's version");

namespace {

// "3.53.4 own copy bf7c7f300318": the release and the start of the source id
// of the SQLite compiled into the program (cmake/sqlite-amalgamation.cmake),
// so that a report shows which build of SQLite ran, not only its release.
// Another SQLite met first at link time would show as "other copy".
std::string sqlite_text() {
  const std::string_view id = sqlite3_sourceid();  // "2026-07-24 19:02:57 bf7c7f30..."
  const std::size_t hash = id.rfind(' ');
  const std::string_view check = hash == std::string_view::npos ? id : id.substr(hash + 1);
  const bool own = id == std::string_view(SQLITE_SOURCE_ID);
  return std::string(sqlite3_libversion()) + (own ? " own copy " : " other copy ") +
         std::string(check.substr(0, 12));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sqlite = sqlite_text();
  const qev::harness::About about{"zib-selfcheck", QEV_VERSION, {{"SQLite", sqlite}}};
  qev::harness::run_main(qev::registry::cases(), argc, argv, about);
}
