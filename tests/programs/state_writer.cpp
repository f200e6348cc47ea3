// A child process for the hand-over state tests: one of several writers, or
// consumers, of the same state file at once.
//
//   state_writer PATH WRITER COUNT
//     Writes COUNT states to PATH with write_atomic, each with a session text
//     of some kilobytes (so a half-written file would show) naming WRITER and
//     the round.
//   state_writer PATH --consume STOP
//     Takes states from PATH with load_and_delete until the file STOP exists,
//     then once more, and prints one line per state it got: the writer and
//     round its session names ("w1-17"), or "partial" for a state that is
//     not one a writer wrote.
//
// Exit status: 0 when every write succeeded; 1 usage; 2 a write failed
// (standard error says which).
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "qev/common/wrapper_state.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/platform/process.hpp"

namespace {

namespace ws = qev::common::wrapper_state;

constexpr std::size_t kFiller = 8000;

std::string session_of(const std::string& writer, int round) {
  return writer + "-" + std::string(kFiller, 'x') + "-" + std::to_string(round);
}

// "w1-17" for a session session_of() made, else "partial".
std::string origin_of(const std::string& session) {
  const auto first = session.find('-');
  const auto last = session.rfind('-');
  if (first == std::string::npos || last - first != kFiller + 1) return "partial";
  return session.substr(0, first) + session.substr(last);
}

int consume(const std::filesystem::path& path, const std::filesystem::path& stop) {
  for (;;) {
    std::error_code ec;
    const bool last = std::filesystem::exists(stop, ec);
    bool got = false;
    while (auto state = ws::load_and_delete(path)) {
      std::cout << origin_of(state->session_uuid) << '\n';
      got = true;
    }
    if (last) break;
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::cout.flush();
  return std::cout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = qev::selfcheck::platform::utf8_arguments(argc, argv);
  if (!args || args->size() != 3) {
    std::cerr << "usage: state_writer PATH WRITER COUNT | state_writer PATH --consume STOP\n";
    return 1;
  }
  const auto path = qev::platform::path_from_utf8((*args)[0]).value();
  if ((*args)[1] == "--consume")
    return consume(path, qev::platform::path_from_utf8((*args)[2]).value());
  const std::string& writer = (*args)[1];
  const int count = std::stoi((*args)[2]);
  for (int round = 0; round < count; ++round) {
    ws::WrapperHandoffState state{session_of(writer, round), static_cast<std::uint32_t>(round),
                                  round};
    if (auto r = ws::write_atomic(path, state); !r) {
      std::cerr << "write " << round << ": " << r.error().message() << std::endl;
      return 2;
    }
  }
  return 0;
}
