#include "harness/report.hpp"

#include <vector>

#include "harness/escape.hpp"

namespace harness::detail {

namespace {

// Pretty and terse share the failure section and the summary.
class ConsoleReporter : public Reporter {
 public:
  ConsoleReporter(std::ostream& out, bool terse) : out_(out), terse_(terse) {}

  void suite_started(std::size_t case_count, std::optional<std::uint64_t> seed) override {
    out_ << "running " << case_count << (case_count == 1 ? " case" : " cases") << '\n';
    if (seed) out_ << "shuffle seed: " << *seed << '\n';
    out_.flush();
  }

  void case_started(std::string_view) override {}

  void case_finished(const CaseResult& result) override {
    if (!result.passed) failures_.push_back({std::string(result.name), result.message});
    if (terse_) {
      out_ << (result.passed ? '.' : 'F');
      if (++terse_column_ == kTerseWidth) {
        out_ << '\n';
        terse_column_ = 0;
      }
    } else {
      out_ << "test " << result.name << " ... " << (result.passed ? "ok" : "FAILED") << '\n';
    }
    out_.flush();
  }

  void suite_finished(const RunSummary& summary) override {
    if (terse_ && terse_column_ > 0) out_ << '\n';
    if (!failures_.empty()) {
      out_ << "\nfailures:\n";
      for (const Failure& failure : failures_) {
        out_ << "\n---- " << failure.name << " ----\n" << failure.message << '\n';
      }
      out_ << "\nfailures:\n";
      for (const Failure& failure : failures_) out_ << "    " << failure.name << '\n';
    }
    out_ << '\n'
         << summary.filtered_out << " filtered out; finished in "
         << seconds_text(summary.elapsed, 2) << "s\n"
         << "result: " << summary.passed << " passed, " << summary.failed << " failed\n";
    out_.flush();
  }

 private:
  static constexpr int kTerseWidth = 80;

  struct Failure {
    std::string name;
    std::string message;
  };

  std::ostream& out_;
  bool terse_;
  int terse_column_ = 0;
  std::vector<Failure> failures_;  // in the order the cases finished
};

class JsonReporter : public Reporter {
 public:
  explicit JsonReporter(std::ostream& out) : out_(out) {}

  void suite_started(std::size_t case_count, std::optional<std::uint64_t> seed) override {
    out_ << R"({"type":"suite","event":"started","test_count":)" << case_count;
    if (seed) out_ << R"(,"shuffle_seed":)" << *seed;
    out_ << "}\n";
    out_.flush();
  }

  void case_started(std::string_view name) override {
    out_ << R"({"type":"test","event":"started","name":")" << json_escape(name) << "\"}\n";
    out_.flush();
  }

  void case_finished(const CaseResult& result) override {
    out_ << R"({"type":"test","name":")" << json_escape(result.name) << R"(","event":")"
         << (result.passed ? "ok" : "failed") << R"(","exec_time":)"
         << seconds_text(result.elapsed, 6);
    if (!result.passed) out_ << R"(,"message":")" << json_escape(result.message) << '"';
    out_ << "}\n";
    out_.flush();
  }

  void suite_finished(const RunSummary& summary) override {
    out_ << R"({"type":"suite","event":")" << (summary.failed == 0 ? "ok" : "failed")
         << R"(","passed":)" << summary.passed << R"(,"failed":)" << summary.failed
         << R"(,"filtered_out":)" << summary.filtered_out << R"(,"exec_time":)"
         << seconds_text(summary.elapsed, 6) << "}\n";
    out_.flush();
  }

 private:
  std::ostream& out_;
};

}  // namespace

std::unique_ptr<Reporter> make_reporter(Format format, std::ostream& out) {
  switch (format) {
    case Format::kJson:
      return std::make_unique<JsonReporter>(out);
    case Format::kTerse:
      return std::make_unique<ConsoleReporter>(out, true);
    case Format::kPretty:
      break;
  }
  return std::make_unique<ConsoleReporter>(out, false);
}

}  // namespace harness::detail
