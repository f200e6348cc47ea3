// Resolves a timed pulse body the way the timed pulse command does, for tests
// that need a real standard input.
//
//   resolve_body_cli [--message-file PATH] [WORD...]
//
// Writes the body to standard output and exits 0, or writes the error text
// and exits 1. Nothing else is written, so the output is the body byte for
// byte.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/live/timed_pulse.hpp"

int main(int argc, char** argv) {
  std::optional<std::string_view> message_file;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--message-file" && i + 1 < argc) {
      message_file = argv[++i];
    } else {
      words.emplace_back(arg);
    }
  }
  const auto body = qev::live::timed_pulse::resolve_body(words, message_file);
  const std::string& text = body ? *body : body.error().message;
  std::fwrite(text.data(), 1, text.size(), stdout);
  return body ? 0 : 1;
}
