// A child process for the spool's out-of-handles test: runs spool operations
// with ever fewer file handles allowed, and prints how each failed.
//
//   spool_few_handles BASE AGENT
//
// Queues one message with the usual limit, so the store exists. Then, for
// every limit of open files from 16 down to the files it holds already,
// runs an enqueue, a count, a peek and a drain on the store of AGENT under
// BASE, and prints one line per failure:
//   <limit> <operation>: <predicates that hold> | <message>
// the predicates as their names without "is_", "-" when none holds. Ends with
// "done". QEV_HOME is pointed at BASE/home first, for the enqueue's marker.
//
// Exit status: 0 done; 1 usage; 2 the first enqueue failed or no limit could
// be set (standard error says which).
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "qev/common/spool.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "spool_predicates.hpp"
#include "support/platform/special_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;

std::string predicates(const spool::SpoolError& error) {
  const std::string names = test_support::holding_predicates(error);
  return names.empty() ? "-" : names;
}

template <class T>
std::optional<spool::SpoolError> error_of(const std::expected<T, spool::SpoolError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: spool_few_handles BASE AGENT\n";
    return 1;
  }
  const auto base = qev::platform::path_from_utf8(argv[1]);
  if (!base) return 1;
  const std::string agent = argv[2];
  (void)qev::platform::set_env("QEV_HOME", qev::platform::path_to_utf8(*base / "home").value());
  if (auto first = spool::spool_message(agent, "p", "first", *base); !first) {
    std::cerr << "first enqueue: " << first.error() << '\n';
    return 2;
  }
  for (std::uint64_t limit = 16; limit >= 3; --limit) {
    if (auto set = qev::platform::limit_open_files(limit); !set) {
      std::cerr << "cannot limit the open files: " << set.error().message() << '\n';
      return 2;
    }
    const std::pair<const char*, std::optional<spool::SpoolError>> runs[] = {
        {"spool_message", error_of(spool::spool_message(agent, "p", "body", *base))},
        {"pending_count", error_of(spool::pending_count(agent, *base))},
        {"peek_all", error_of(spool::peek_all(agent, *base))},
        {"drain_all", error_of(spool::drain_all(agent, *base))},
    };
    for (const auto& [name, error] : runs) {
      if (error)
        std::cout << limit << ' ' << name << ": " << predicates(*error) << " | " << *error << '\n';
    }
  }
  // Room again for what runs at the exit (a leak checker reads /proc).
  (void)qev::platform::limit_open_files(1024);
  std::cout << "done" << std::endl;
  return 0;
}
