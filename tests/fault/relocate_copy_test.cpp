// The log relocation copies in pieces: each piece read from the source is
// written to the staged copy before the next is read, so a log of any size
// is never held whole in memory. Shown by the order of the platform layer's
// reads and writes, as the fault seam's observer records them.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_test_support.hpp"
#include "qev/live/start.hpp"
#include "support/fault/fault.hpp"

namespace {

namespace fs = std::filesystem;
namespace fault = qev::platform::fault;
using qev::platform::FileCall;

constexpr std::size_t kPiece = std::size_t{64} * 1024;

TEST(RelocateCopy, ReadsAndWritesTheLogIn64KiBPiecesOneAtATime) {
  fault_test::Scratch scratch("relocate-pieces");
  const fs::path source = (scratch.path() / "src" / "agent.log").lexically_normal();
  const fs::path dest = (scratch.path() / "dst" / "agent.log").lexically_normal();
  // 16 whole pieces and one byte more.
  std::string log(16 * kPiece + 1, 'l');
  for (std::size_t i = 0; i < log.size(); i += 4099) log[i] = static_cast<char>('a' + i % 26);
  fault_test::put(source, log);

  fault::CallRecorder recorder;
  qev::live::start::relocate_log_file(source, scratch.path() / "dst", "agent.log");
  const std::vector<fault::ObservedCall> calls = recorder.stop();

  EXPECT_EQ(fault_test::content(dest), log);
  EXPECT_EQ(fault_test::content(source), "");
  // The reads of the source and the writes of the staged copy, in order: a
  // read, the write of what it got, the next read, and a last read that
  // finds the end.
  std::string order;
  for (const auto& call : calls) {
    if (call.call == FileCall::read && call.path == source) order += 'r';
    if (call.call == FileCall::write && call.path != source) order += 'w';
  }
  std::string expected;
  for (int piece = 0; piece < 17; ++piece) expected += "rw";
  expected += 'r';
  EXPECT_EQ(order, expected);
}

}  // namespace
