// A program that handles the real-time signal SIGRTMAX-1 itself, the one the
// library's lock waits are woken with on POSIX (platform/internal/
// file_lock.hpp), for the lock tests: what the library does then, with each
// lock free and with it held by another descriptor of this process.
//
//   signal_owner DIR
//     Installs its own handler before any library call, then, with QEV_HOME
//     set to DIR/home, prints one line per step:
//       free write: ok             write_atomic with its lock free
//       free load: old             load_and_delete with its lock free
//       free drain: 1              drain_all with the writer queue free
//       held write: <error>        write_atomic while the lock is held
//       held load: none|<session>  load_and_delete while the lock is held
//       held drain: <n>|<error>    drain_all while the writer queue is held
//       handler: kept|taken        whose handler the signal has at the end
//
// Windows has no such signal: it prints "no such signal" and ends with 0.
// Exit status: 0 when every step ran; 1 usage; 2 a step could not be set up.
#include <filesystem>
#include <iostream>
#include <string>

#ifndef _WIN32
#include <signal.h>

#include "qev/common/internal/spool_lock.hpp"
#include "qev/common/spool.hpp"
#include "qev/common/wrapper_state.hpp"
#include "qev/platform/clock.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/file_lock.hpp"
#include "qev/platform/internal/staged_file.hpp"
#endif

#ifdef _WIN32

int main() {
  std::cout << "no such signal\n";
  return 0;
}

#else

namespace {

namespace fs = std::filesystem;
namespace ws = qev::common::wrapper_state;
namespace spool = qev::common::spool;

void own_handler(int) {}

std::string state_line(const std::optional<ws::WrapperHandoffState>& state) {
  return state ? state->session_uuid : "none";
}

// Returned by value into a fresh object each time: g++ 12 at -O3 takes an
// std::expected assigned over an earlier one for uninitialised.
std::string write_line(const std::expected<void, std::error_code>& written) {
  return written ? "ok" : written.error().message();
}

std::string drain_line(const std::expected<std::vector<std::string>, spool::SpoolError>& drained) {
  if (!drained) return "failed: " + drained.error().message();
  return std::to_string(drained->size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: signal_owner DIR\n";
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = &own_handler;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGRTMAX - 1, &action, nullptr) != 0) return 2;

  const fs::path dir = argv[1];
  if (!qev::platform::set_env("QEV_HOME", (dir / "home").string())) return 2;
  const fs::path state = dir / "wrapper-state.json";
  const fs::path base = dir / "spools";

  std::cout << "free write: " << write_line(ws::write_atomic(state, {"old", 1, 1})) << '\n';
  std::cout << "free load: " << state_line(ws::load_and_delete(state)) << '\n';
  if (!spool::spool_message("agent", "alice", "one", base)) return 2;
  std::cout << "free drain: " << drain_line(spool::drain_all("agent", base)) << '\n';

  if (!ws::write_atomic(state, {"kept", 2, 2})) return 2;
  {
    auto held = qev::platform::FileLock::acquire(qev::platform::lock_path_for(state),
                                                 qev::platform::monotonic_now());
    if (!held) return 2;
    std::cout << "held write: " << write_line(ws::write_atomic(state, {"new", 3, 3})) << '\n';
    std::cout << "held load: " << state_line(ws::load_and_delete(state)) << '\n';
  }
  if (!spool::spool_message("agent", "alice", "two", base)) return 2;
  {
    auto held = qev::platform::FileLock::acquire(base / "agent" / spool::WRITER_LOCK_FILE,
                                                 qev::platform::monotonic_now());
    if (!held) return 2;
    std::cout << "held drain: " << drain_line(spool::drain_all("agent", base)) << '\n';
  }

  struct sigaction now {};
  if (sigaction(SIGRTMAX - 1, nullptr, &now) != 0) return 2;
  std::cout << "handler: " << (now.sa_handler == &own_handler ? "kept" : "taken") << '\n';
  return 0;
}

#endif
