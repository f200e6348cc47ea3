// A child process for the hand-over state tests: one of several writers of
// the same state file at once.
//
//   state_writer PATH WRITER COUNT
//     Writes COUNT states to PATH with write_atomic, each with a session text
//     of some kilobytes (so a half-written file would show) naming WRITER and
//     the round.
//
// Exit status: 0 when every write succeeded; 1 usage; 2 a write failed
// (standard error says which).
#include <iostream>
#include <string>

#include "qev/common/wrapper_state.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/platform/process.hpp"

int main(int argc, char** argv) {
  const auto args = qev::platform::utf8_arguments(argc, argv);
  if (!args || args->size() != 3) {
    std::cerr << "usage: state_writer PATH WRITER COUNT\n";
    return 1;
  }
  const auto path = qev::platform::path_from_utf8((*args)[0]).value();
  const std::string& writer = (*args)[1];
  const int count = std::stoi((*args)[2]);
  for (int round = 0; round < count; ++round) {
    qev::common::wrapper_state::WrapperHandoffState state{
        writer + "-" + std::string(8000, 'x') + "-" + std::to_string(round),
        static_cast<std::uint32_t>(round), round};
    if (auto r = qev::common::wrapper_state::write_atomic(path, state); !r) {
      std::cerr << "write " << round << ": " << r.error().message() << std::endl;
      return 2;
    }
  }
  return 0;
}
