#include "selfcheck/harness/report.hpp"

#include <vector>

#include "selfcheck/harness/check.hpp"
#include "selfcheck/harness/color.hpp"
#include "selfcheck/harness/escape.hpp"
#include "selfcheck/harness/put.hpp"

namespace qev::harness::detail {

namespace {

// Each event is assembled as one text and written unformatted (see put.hpp),
// so what cases do to the stream's formatting state never shows here.

// "60 seconds" for whole seconds, which is what a run uses; the test hook's
// shorter spans print in the duration form ("50ms").
std::string running_time_text(std::chrono::nanoseconds d) {
  if (d.count() > 0 && d % std::chrono::seconds(1) == std::chrono::nanoseconds(0)) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return std::to_string(whole) + (whole == 1 ? " second" : " seconds");
  }
  return show_duration(d);
}

std::string location_text(const CheckPlace& where) {
  return concat({where.file_name(), ":", std::to_string(where.line())});
}

// Pretty and terse share the failure section and the summary.
class ConsoleReporter : public Reporter {
 public:
  ConsoleReporter(std::ostream& out, bool terse, bool report_time, bool color)
      : out_(out), terse_(terse), report_time_(report_time), color_(color) {}

  void suite_started(std::size_t case_count, std::optional<std::uint64_t> seed) override {
    std::string text =
        concat({"running ", std::to_string(case_count), case_count == 1 ? " case\n" : " cases\n"});
    if (seed) text += concat({"shuffle seed: ", std::to_string(*seed), "\n"});
    emit(text);
  }

  void case_started(std::string_view) override {}

  void case_finished(const CaseResult& result) override {
    if (!result.passed) {
      failures_.push_back({std::string(result.name), result.message,
                           result.where ? location_text(*result.where) : std::string()});
    }
    std::string text;
    if (terse_) {
      text = paint(result, result.passed ? "." : "F");
      if (++terse_column_ == kTerseWidth) {
        text += '\n';
        terse_column_ = 0;
      }
    } else {
      text =
          concat({"test ", result.name, " ... ", paint(result, result.passed ? "ok" : "FAILED")});
      if (report_time_) text += concat({" <", seconds_text(result.elapsed, 3), "s>"});
      text += '\n';
    }
    emit(text);
  }

  void case_running_long(std::string_view name, std::chrono::nanoseconds running) override {
    if (terse_) return;
    emit(concat({"test ", name, " has been running for over ", running_time_text(running), "\n"}));
  }

  void suite_finished(const RunSummary& summary) override {
    std::string text;
    if (terse_ && terse_column_ > 0) text += '\n';
    if (!failures_.empty()) {
      text += "\nfailures:\n";
      for (const Failure& failure : failures_) {
        text += concat({"\n---- ", failure.name, " ----\n", failure.message, "\n"});
        if (!failure.location.empty()) text += concat({"  at ", failure.location, "\n"});
      }
      text += "\nfailures:\n";
      for (const Failure& failure : failures_) text += concat({"    ", failure.name, "\n"});
    }
    text += concat({"\n", std::to_string(summary.filtered_out), " filtered out; finished in ",
                    seconds_text(summary.elapsed, 2), "s\nresult: ", std::to_string(summary.passed),
                    " passed, ", std::to_string(summary.failed), " failed\n"});
    emit(text);
  }

 private:
  static constexpr int kTerseWidth = 80;

  struct Failure {
    std::string name;
    std::string message;
    std::string location;  // "FILE:LINE", or empty when the failure has none
  };

  // The outcome word in the outcome's colour, when colouring.
  std::string paint(const CaseResult& result, std::string_view word) const {
    if (!color_) return std::string(word);
    const std::string_view colour = result.passed ? kGreen : result.timed_out ? kYellow : kRed;
    return concat({colour, word, kReset});
  }

  void emit(std::string_view text) {
    put(out_, text);
    out_.flush();
  }

  std::ostream& out_;
  bool terse_;
  bool report_time_;
  bool color_;
  int terse_column_ = 0;
  std::vector<Failure> failures_;  // in the order the cases finished
};

class JsonReporter : public Reporter {
 public:
  explicit JsonReporter(std::ostream& out) : out_(out) {}

  void suite_started(std::size_t case_count, std::optional<std::uint64_t> seed) override {
    std::string text =
        concat({R"({"type":"suite","event":"started","test_count":)", std::to_string(case_count)});
    if (seed) text += concat({R"(,"shuffle_seed":)", std::to_string(*seed)});
    emit(text + "}\n");
  }

  void case_started(std::string_view name) override {
    emit(concat({R"({"type":"test","event":"started","name":")", json_escape(name), "\"}\n"}));
  }

  void case_finished(const CaseResult& result) override {
    std::string text = concat({R"({"type":"test","name":")", json_escape(result.name),
                               R"(","event":")", result.passed ? "ok" : "failed",
                               R"(","exec_time":)", seconds_text(result.elapsed, 6)});
    if (!result.passed) text += concat({R"(,"message":")", json_escape(result.message), "\""});
    if (result.where) {
      text += concat({R"(,"file":")", json_escape(result.where->file_name()), R"(","line":)",
                      std::to_string(result.where->line())});
    }
    emit(text + "}\n");
  }

  void case_running_long(std::string_view, std::chrono::nanoseconds) override {}

  void suite_finished(const RunSummary& summary) override {
    emit(concat({R"({"type":"suite","event":")", summary.failed == 0 ? "ok" : "failed",
                 R"(","passed":)", std::to_string(summary.passed), R"(,"failed":)",
                 std::to_string(summary.failed), R"(,"filtered_out":)",
                 std::to_string(summary.filtered_out), R"(,"exec_time":)",
                 seconds_text(summary.elapsed, 6), "}\n"}));
  }

 private:
  void emit(std::string_view text) {
    put(out_, text);
    out_.flush();
  }

  std::ostream& out_;
};

}  // namespace

std::unique_ptr<Reporter> make_reporter(Format format, std::ostream& out, bool report_time,
                                        bool color) {
  switch (format) {
    case Format::kJson:
      return std::make_unique<JsonReporter>(out);
    case Format::kTerse:
      return std::make_unique<ConsoleReporter>(out, true, false, color);
    case Format::kPretty:
      break;
  }
  return std::make_unique<ConsoleReporter>(out, false, report_time, color);
}

}  // namespace qev::harness::detail
