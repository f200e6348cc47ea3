// A child process for the multi-process spool tests and for counting the
// file syncs of one operation under strace.
//
//   spool_worker produce BASE AGENT PRODUCER COUNT [--deferred-every N]
//                [--latencies FILE] [--deadline-ms MS]
//     Enqueues COUNT messages from sender PRODUCER with bodies
//     "PRODUCER-0" .. "PRODUCER-<COUNT-1>"; every N-th one (index % N == N-1)
//     goes in deferred. With a deadline it starts no enqueue after MS
//     milliseconds, so a slow build does less work instead of taking longer.
//     Prints "produced <n>" at the end: it went through "PRODUCER-0" ..
//     "PRODUCER-<n-1>", and each of them is stored unless all its attempts
//     failed (which standard error then shows).
//
//   spool_worker drain BASE AGENT all|non_deferred|one [--out FILE]
//                [--latencies FILE] [--stop-file FILE] [--max-calls N]
//                [--deadline-ms MS]
//     Calls the drain of that mode in a loop. It stops after N calls, or at
//     the first call that hands out nothing when the stop file existed before
//     that call began (no stop file given: at the first empty call). Having
//     checked the stop file first means that a writer who creates it after
//     its last enqueue has returned never has a message left behind.
//
// Both take [--gate NAME --ready FILE]: the worker creates FILE, then waits
// at the start gate NAME (support/platform/start_gate.hpp) before its first
// call, so that a test can release several workers at one instant.
//
// The marker writer of enqueue resolves the suite home from QEV_HOME, so the
// worker points QEV_HOME at BASE/home before anything else: a test never
// writes outside its own scratch tree.
//
// Output of drain (FILE, or standard output), one batch per call that handed
// something out: a line "+<text>" for every text in the order received, then
// a line ".". Texts are escaped so each stays on one line ("\\" for a
// backslash, "\n" for a line feed). Every batch goes to the operating system
// with one write as soon as the call returns, so a parent can read all
// completed batches of a worker it killed; a batch cut short by the kill
// lacks its "." line. No fsync: the data only has to outlive the process, not
// the machine.
//
// The latency file gets one line "<operation> <nanoseconds>" per call when the
// worker ends normally. Every failed operation is reported on standard error
// as "busy <operation>: <diagnostic>" when SQLite said the store was busy or
// locked, else "error <operation>: <diagnostic>".
//
// Exit status: 0 all calls succeeded; 1 usage; 2 some call failed; 3 the
// deadline passed; 4 the output could not be written; 5 a fatal failure.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qev/common/fatal.hpp"
#include "qev/common/spool.hpp"
#include "qev/platform/internal/env.hpp"
#include "qev/platform/internal/path.hpp"
#include "selfcheck/platform/process.hpp"
#include "selfcheck/platform/raw_file.hpp"
#include "support/platform/start_gate.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = qev::common::spool;
using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailedCalls = 2;
constexpr int kExitDeadline = 3;
constexpr int kExitOutput = 4;
constexpr int kExitFatal = 5;

// Enqueues retry a failed call this many times, so a transient failure shows
// up as a reported error rather than as a lost message as well.
constexpr int kEnqueueAttempts = 5;

struct Latency {
  std::string_view op;
  std::int64_t nanoseconds;
};

class Worker {
 public:
  // Reports a failed call; the caller decides whether to go on.
  void failed(std::string_view op, const spool::SpoolError& error) {
    const auto* sqlite = error.as<spool::SqliteFailure>();
    const bool busy =
        error.is_busy() || (sqlite != nullptr && sqlite->primary_code == SQLITE_LOCKED);
    std::cerr << (busy ? "busy " : "error ") << op << ": " << error.message() << std::endl;
    ++failures_;
  }

  // Runs `call`, recording how long it took.
  template <class Call>
  auto timed(std::string_view op, Call&& call) {
    const auto start = Clock::now();
    auto result = std::forward<Call>(call)();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    latencies_.push_back({op, elapsed.count()});
    return result;
  }

  bool write_latencies(const std::optional<fs::path>& file) const {
    if (!file) return true;
    std::string text;
    for (const auto& l : latencies_) {
      text.append(l.op);
      text += ' ';
      text += std::to_string(l.nanoseconds);
      text += '\n';
    }
    return write_file(*file, text);
  }

  int failures() const { return failures_; }

 private:
  static bool write_file(const fs::path& file, std::string_view text) {
    auto out = qev::selfcheck::platform::RawFile::create(file);
    if (!out) return false;
    const bool written = out->write_all(text.data(), text.size()).has_value();
    return out->close().has_value() && written;
  }

  std::vector<Latency> latencies_;
  int failures_ = 0;
};

// Where drained batches go: a file opened once, or standard output.
class BatchSink {
 public:
  explicit BatchSink(const std::optional<fs::path>& file) {
    if (!file) {
      out_ = qev::selfcheck::platform::RawFile::standard_output();
    } else if (auto created = qev::selfcheck::platform::RawFile::create(*file)) {
      out_ = std::move(*created);
    }
  }

  bool ok() const { return out_.is_open(); }

  // One write for the whole batch, retried only for what a short write left.
  bool put(const std::vector<std::string>& texts) {
    if (texts.empty()) return true;
    std::string batch;
    for (const auto& text : texts) {
      batch += '+';
      for (char c : text) {
        if (c == '\\') {
          batch += "\\\\";
        } else if (c == '\n') {
          batch += "\\n";
        } else {
          batch += c;
        }
      }
      batch += '\n';
    }
    batch += ".\n";
    return out_.write_all(batch.data(), batch.size()).has_value();
  }

 private:
  qev::selfcheck::platform::RawFile out_;
};

std::optional<std::int64_t> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

struct Options {
  std::optional<fs::path> out;
  std::optional<fs::path> latencies;
  std::optional<fs::path> stop_file;
  std::optional<std::int64_t> max_calls;
  std::optional<std::int64_t> deadline_ms;
  std::int64_t deferred_every = 0;
  std::optional<std::string> gate;
  std::optional<fs::path> ready;
};

// Parses "--name value" pairs; false on anything else.
bool parse_options(const std::vector<std::string_view>& args, Options& options) {
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return false;
    const std::string_view name = args[i];
    const std::string_view value = args[i + 1];
    if (name == "--out") {
      options.out = qev::platform::path_from_utf8(value).value();
    } else if (name == "--latencies") {
      options.latencies = qev::platform::path_from_utf8(value).value();
    } else if (name == "--gate") {
      options.gate = std::string(value);
    } else if (name == "--ready") {
      options.ready = qev::platform::path_from_utf8(value).value();
    } else if (name == "--stop-file") {
      options.stop_file = qev::platform::path_from_utf8(value).value();
    } else if (name == "--max-calls" || name == "--deadline-ms" || name == "--deferred-every") {
      const auto number = parse_count(value);
      if (!number) return false;
      if (name == "--max-calls") options.max_calls = *number;
      if (name == "--deadline-ms") options.deadline_ms = *number;
      if (name == "--deferred-every") options.deferred_every = *number;
    } else {
      return false;
    }
  }
  return options.gate.has_value() == options.ready.has_value();
}

// Waits at the start gate, when one was given; false when that failed.
bool pass_gate(const Options& options) {
  if (!options.gate) return true;
  const auto passed =
      qev::platform::wait_at_start_gate(*options.gate, *options.ready, std::chrono::minutes(2));
  if (!passed) std::cerr << "start gate: " << passed.error().message() << std::endl;
  return passed.has_value();
}

int produce(const fs::path& base, std::string_view agent, std::string_view producer,
            std::int64_t count, const Options& options) {
  if (!pass_gate(options)) return kExitUsage;
  Worker worker;
  const std::string from(producer);
  const auto started = Clock::now();
  std::int64_t produced = 0;
  for (; produced < count; ++produced) {
    if (options.deadline_ms &&
        Clock::now() - started > std::chrono::milliseconds(*options.deadline_ms)) {
      break;
    }
    const std::string body = from + "-" + std::to_string(produced);
    const bool deferred = options.deferred_every > 0 &&
                          produced % options.deferred_every == options.deferred_every - 1;
    const std::string_view op = deferred ? "spool_message_deferred" : "spool_message";
    for (int attempt = 0; attempt < kEnqueueAttempts; ++attempt) {
      const auto result = worker.timed(op, [&] {
        return deferred ? spool::spool_message_deferred(agent, from, body, base)
                        : spool::spool_message(agent, from, body, base);
      });
      if (result) break;
      worker.failed(op, result.error());
    }
  }
  std::cout << "produced " << produced << std::endl;
  if (!worker.write_latencies(options.latencies)) return kExitOutput;
  return worker.failures() == 0 ? kExitOk : kExitFailedCalls;
}

int drain(const fs::path& base, std::string_view agent, std::string_view mode,
          const Options& options) {
  using Texts = std::expected<std::vector<std::string>, spool::SpoolError>;
  std::string_view op;
  Texts (*call)(std::string_view, const fs::path&) = nullptr;
  if (mode == "all") {
    op = "drain_all";
    call = [](std::string_view a, const fs::path& b) -> Texts { return spool::drain_all(a, b); };
  } else if (mode == "non_deferred") {
    op = "drain_non_deferred";
    call = [](std::string_view a, const fs::path& b) -> Texts {
      return spool::drain_non_deferred(a, b);
    };
  } else if (mode == "one") {
    op = "drain_one";
    call = [](std::string_view a, const fs::path& b) -> Texts {
      auto one = spool::drain_one(a, b);
      if (!one) return std::unexpected(one.error());
      std::vector<std::string> texts;
      if (*one) texts.push_back(std::move(**one));
      return texts;
    };
  } else {
    return kExitUsage;
  }

  BatchSink sink(options.out);
  if (!sink.ok()) return kExitOutput;
  if (!pass_gate(options)) return kExitUsage;
  Worker worker;
  const auto started = Clock::now();
  int status = kExitOk;
  for (std::int64_t calls = 0; !options.max_calls || calls < *options.max_calls; ++calls) {
    if (options.deadline_ms &&
        Clock::now() - started > std::chrono::milliseconds(*options.deadline_ms)) {
      std::cerr << "deadline passed after " << calls << " calls" << std::endl;
      status = kExitDeadline;
      break;
    }
    const bool last_round = !options.stop_file || fs::exists(*options.stop_file);
    const auto texts = worker.timed(op, [&] { return call(agent, base); });
    if (!texts) {
      worker.failed(op, texts.error());
      continue;
    }
    if (!sink.put(*texts)) return kExitOutput;
    if (texts->empty()) {
      if (last_round) break;
      // Nothing pending yet: give the producers the processor for a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!worker.write_latencies(options.latencies)) return kExitOutput;
  if (status != kExitOk) return status;
  return worker.failures() == 0 ? kExitOk : kExitFailedCalls;
}

int usage() {
  std::cerr << "usage: spool_worker produce BASE AGENT PRODUCER COUNT [--deferred-every N] "
               "[--latencies FILE] [--gate NAME --ready FILE]\n"
               "       spool_worker drain BASE AGENT all|non_deferred|one [--out FILE] "
               "[--latencies FILE] [--stop-file FILE] [--max-calls N] [--deadline-ms MS] [--gate "
               "NAME --ready FILE]\n";
  return kExitUsage;
}

int run(const std::vector<std::string_view>& args) {
  if (args.size() < 4) return usage();
  const std::string_view command = args[0];
  const fs::path base = qev::platform::path_from_utf8(args[1]).value();
  const std::string_view agent = args[2];
  if (!qev::platform::set_env("QEV_HOME", qev::platform::path_to_utf8(base / "home").value())) {
    std::cerr << "cannot set QEV_HOME" << std::endl;
    return kExitUsage;
  }
  Options options;
  if (command == "produce" && args.size() >= 5) {
    const auto count = parse_count(args[4]);
    if (!count || !parse_options({args.begin() + 5, args.end()}, options)) return usage();
    return produce(base, agent, args[3], *count, options);
  }
  if (command == "drain") {
    if (!parse_options({args.begin() + 4, args.end()}, options)) return usage();
    const int status = drain(base, agent, args[3], options);
    return status == kExitUsage ? usage() : status;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto args = qev::selfcheck::platform::utf8_arguments(argc, argv);
    if (!args) {
      std::cerr << "arguments are not valid Unicode" << std::endl;
      return kExitUsage;
    }
    return run(std::vector<std::string_view>(args->begin(), args->end()));
  } catch (const qev::common::FatalError& e) {
    std::cerr << "fatal: " << e.what() << std::endl;
    return kExitFatal;
  } catch (const std::exception& e) {
    std::cerr << "fatal: " << e.what() << std::endl;
    return kExitFatal;
  }
}
