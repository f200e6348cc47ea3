/*
 * Presents the events of a run either as console text or as one JSON object per line.
 * make_reporter picks the class; the runner then announces the suite, cases are reported as they
 * start and finish, and a summary closes the output. Both classes build an event's text completely
 * before a single write and flush, so an event is visible as soon as it is reported. The reporters
 * hold no lock, so calls must not overlap.
 */
#include "harness/report.hpp"

#include <vector>

#include "harness/escape.hpp"
#include "harness/put.hpp"

namespace harness::detail {

namespace {

// Each event is assembled as one text and written unformatted (see put.hpp),
// so what cases do to the stream's formatting state never shows here.

// Pretty and terse share the failure section and the summary.
class ConsoleReporter : public Reporter {
 public:
  ConsoleReporter(std::ostream& out, bool terse) : out_(out), terse_(terse) {}

  // The seed is present only for a shuffled run; printing it lets the same order be requested
  // again with --shuffle-seed.
  void suite_started(std::size_t case_count, std::optional<std::uint64_t> seed) override {
    std::string text =
        "running " + std::to_string(case_count) + (case_count == 1 ? " case" : " cases") + "\n";
    if (seed) text += "shuffle seed: " + std::to_string(*seed) + "\n";
    emit(text);
  }

  // Console output is one mark or line per case, written once the result is known, so a start
  // prints nothing.
  void case_started(std::string_view) override {}

  void case_finished(const CaseResult& result) override {
    // Name and message are copied because they are printed again in suite_finished, after this
    // result may be gone.
    if (!result.passed) failures_.push_back({std::string(result.name), result.message});
    std::string text;
    if (terse_) {
      text += result.passed ? '.' : 'F';
      // Wraps after 80 marks. Resetting the column to 0 also tells suite_finished that the row is
      // already closed.
      if (++terse_column_ == kTerseWidth) {
        text += '\n';
        terse_column_ = 0;
      }
    } else {
      text += "test ";
      text += result.name;
      text += result.passed ? " ... ok\n" : " ... FAILED\n";
    }
    emit(text);
  }

  void suite_finished(const RunSummary& summary) override {
    std::string text;
    // Ends a partly filled row of marks. After exactly 80 or 160 cases the column is 0 and no
    // extra newline appears.
    if (terse_ && terse_column_ > 0) text += '\n';
    // Failures are shown twice: first with their messages, then as a plain list of names that
    // stays readable below long messages.
    if (!failures_.empty()) {
      text += "\nfailures:\n";
      for (const Failure& failure : failures_) {
        text += "\n---- " + failure.name + " ----\n" + failure.message + "\n";
      }
      text += "\nfailures:\n";
      for (const Failure& failure : failures_) text += "    " + failure.name + "\n";
    }
    text += "\n" + std::to_string(summary.filtered_out) + " filtered out; finished in " +
            seconds_text(summary.elapsed, 2) + "s\n" + "result: " + std::to_string(summary.passed) +
            " passed, " + std::to_string(summary.failed) + " failed\n";
    emit(text);
  }

 private:
  static constexpr int kTerseWidth = 80;

  struct Failure {
    std::string name;
    std::string message;
  };

  void emit(std::string_view text) {
    put(out_, text);
    out_.flush();
  }

  // Held by reference, so the stream must outlive the reporter.
  std::ostream& out_;
  bool terse_;
  int terse_column_ = 0;
  std::vector<Failure> failures_;  // in the order the cases finished
};

// Keeps no state between events: each line is a complete object that can be parsed alone. Free
// text passes through json_escape, which turns newlines into \n and so keeps an object on one
// line.
class JsonReporter : public Reporter {
 public:
  explicit JsonReporter(std::ostream& out) : out_(out) {}

  void suite_started(std::size_t case_count, std::optional<std::uint64_t> seed) override {
    std::string text =
        R"({"type":"suite","event":"started","test_count":)" + std::to_string(case_count);
    if (seed) text += R"(,"shuffle_seed":)" + std::to_string(*seed);
    emit(text + "}\n");
  }

  void case_started(std::string_view name) override {
    emit(R"({"type":"test","event":"started","name":")" + json_escape(name) + "\"}\n");
  }

  void case_finished(const CaseResult& result) override {
    // The time is written unquoted, as a JSON number of seconds with six decimals: 1500000 ns
    // becomes 0.001500. A message is added only for a failed case.
    std::string text = R"({"type":"test","name":")" + json_escape(result.name) + R"(","event":")" +
                       (result.passed ? "ok" : "failed") + R"(","exec_time":)" +
                       seconds_text(result.elapsed, 6);
    if (!result.passed) text += R"(,"message":")" + json_escape(result.message) + '"';
    emit(text + "}\n");
  }

  void suite_finished(const RunSummary& summary) override {
    emit(R"({"type":"suite","event":")" + std::string(summary.failed == 0 ? "ok" : "failed") +
         R"(","passed":)" + std::to_string(summary.passed) + R"(,"failed":)" +
         std::to_string(summary.failed) + R"(,"filtered_out":)" +
         std::to_string(summary.filtered_out) + R"(,"exec_time":)" +
         seconds_text(summary.elapsed, 6) + "}\n");
  }

 private:
  void emit(std::string_view text) {
    put(out_, text);
    out_.flush();
  }

  std::ostream& out_;
};

}  // namespace

std::unique_ptr<Reporter> make_reporter(Format format, std::ostream& out) {
  switch (format) {
    case Format::kJson:
      return std::make_unique<JsonReporter>(out);
    case Format::kTerse:
      return std::make_unique<ConsoleReporter>(out, true);
    // Leaves the switch for the final return, which also serves a value outside the enumerators.
    case Format::kPretty:
      break;
  }
  return std::make_unique<ConsoleReporter>(out, false);
}

}  // namespace harness::detail
