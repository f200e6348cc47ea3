// Makes N calls of one spool operation on a new store, for counting the
// instructions of a call (bench/instructions.sh runs it under callgrind with
// two values of N and divides the difference, so the program's start, the
// store's creation and the exit cancel out).
//
//   spool_calls enqueue|drain_one N DIR [--no-fill]
//
// DIR must not exist or be empty; the store and the suite home are made in
// it. drain_one first fills the store with kFill enqueues, the same number
// whatever N is, so that only the N drains differ between two runs. With
// --no-fill it drains a store made before in DIR (the cost of a process
// that makes a single call on an existing store, start to exit).
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "qev/common/spool.hpp"
#include "qev/platform/internal/env.hpp"

namespace {

namespace spool = qev::common::spool;

constexpr std::string_view kAgent = "calls-perch";
constexpr int kFill = 400;

// The same size of message as spool_bench's.
std::string body_text(int n) {
  std::string body = "message " + std::to_string(n) + ": ";
  body.resize(120, 'x');
  return body;
}

int usage() {
  std::cerr << "usage: spool_calls enqueue|drain_one N DIR [--no-fill]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return usage();
  if (argc == 5 && std::string_view(argv[4]) != "--no-fill") return usage();
  const bool no_fill = argc == 5;
  const std::string_view op = argv[1];
  const std::string_view count_text = argv[2];
  int count = 0;
  if (std::from_chars(count_text.data(), count_text.data() + count_text.size(), count).ec !=
          std::errc{} ||
      count < 0 || (op != "enqueue" && op != "drain_one")) {
    return usage();
  }
  const std::filesystem::path dir = argv[3];
  if (!qev::platform::set_env("QEV_HOME", (dir / "home").string())) return 1;
  const std::filesystem::path base = dir / "stores";

  const int fill = op == "drain_one" && !no_fill ? kFill : 0;
  for (int i = 0; i < fill; ++i) {
    if (!spool::spool_message(kAgent, "bench", body_text(i), base)) return 1;
  }
  for (int i = 0; i < count; ++i) {
    if (op == "enqueue") {
      if (!spool::spool_message(kAgent, "bench", body_text(i), base)) return 1;
    } else {
      auto got = spool::drain_one(kAgent, base);
      if (!got || !*got) return 1;
    }
  }
  return 0;
}
