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

// "try 2 of 4".
std::string try_text(std::size_t try_number, unsigned retries) {
  return concat({"try ", std::to_string(try_number), " of ", std::to_string(retries + 1)});
}

// Pretty and terse share the failure section and the summary.
class ConsoleReporter : public Reporter {
 public:
  ConsoleReporter(std::ostream& out, bool terse, ReportStyle style)
      : out_(out), terse_(terse), style_(style) {}

  void suite_started(std::size_t case_count, std::optional<std::uint64_t> seed) override {
    std::string text =
        concat({"running ", std::to_string(case_count), case_count == 1 ? " case\n" : " cases\n"});
    if (seed) text += concat({"shuffle seed: ", std::to_string(*seed), "\n"});
    emit(text);
  }

  void case_started(std::string_view) override {}

  void case_finished(const CaseResult& result) override {
    if (!result.passed) failed_.push_back(failure_blocks(result));
    if (result.flaky()) flaky_.push_back(failure_blocks(result));
    emit(terse_ ? terse_mark(result) : result_line(result));
  }

  void case_retrying(std::string_view name, const FailedTry& failed,
                     std::size_t failed_try) override {
    if (terse_) return;
    emit(concat({"test ", name, " ... ", paint(failed.timed_out ? kYellow : kRed, "FAILED"), " (",
                 try_text(failed_try, style_.retries), "), retrying\n"}));
  }

  void case_running_long(std::string_view name, std::chrono::nanoseconds running) override {
    if (terse_) return;
    emit(concat({"test ", name, " has been running for over ", running_time_text(running), "\n"}));
  }

  void suite_finished(const RunSummary& summary) override {
    std::string text;
    if (terse_ && terse_column_ > 0) text += '\n';
    text += section("failures", failed_);
    text += section("flaky", flaky_);
    text += concat({"\n", std::to_string(summary.filtered_out), " filtered out; finished in ",
                    seconds_text(summary.elapsed, 2), "s\nresult: ", std::to_string(summary.passed),
                    " passed, ", std::to_string(summary.failed), " failed"});
    if (style_.retries > 0) text += concat({", ", std::to_string(summary.flaky), " flaky"});
    emit(text + "\n");
  }

 private:
  static constexpr int kTerseWidth = 80;

  // A case's failure messages, as the end of the report shows them.
  struct Blocks {
    std::string name;
    std::string outcome;  // " (passed on try 2 of 3)" for a flaky case, else empty
    std::string text;     // "---- NAME ----" blocks, one per failed try
  };

  Blocks failure_blocks(const CaseResult& result) const {
    Blocks blocks{std::string(result.name), {}, {}};
    const bool retried = !result.earlier_tries.empty();
    const auto add = [&](std::size_t try_number, const std::string& message,
                         const std::optional<CheckPlace>& where) {
      blocks.text += concat({"\n---- ", result.name,
                             retried ? " (" + try_text(try_number, style_.retries) + ")" : "",
                             " ----\n", message, "\n"});
      if (where) blocks.text += concat({"  at ", location_text(*where), "\n"});
    };
    for (std::size_t i = 0; i < result.earlier_tries.size(); ++i)
      add(i + 1, result.earlier_tries[i].message, result.earlier_tries[i].where);
    if (result.passed) {
      blocks.outcome = " (passed on " + try_text(result.tries(), style_.retries) + ")";
    } else {
      add(result.tries(), result.message, result.where);
    }
    return blocks;
  }

  // "\nfailures:\n" + the blocks + "\nfailures:\n" + the names.
  static std::string section(std::string_view title, const std::vector<Blocks>& cases) {
    if (cases.empty()) return {};
    std::string text = concat({"\n", title, ":\n"});
    for (const Blocks& c : cases) text += c.text;
    text += concat({"\n", title, ":\n"});
    for (const Blocks& c : cases) text += concat({"    ", c.name, c.outcome, "\n"});
    return text;
  }

  std::string result_line(const CaseResult& result) const {
    std::string text = concat({"test ", result.name, " ... "});
    if (result.flaky()) {
      text += concat(
          {paint(kYellow, "FLAKY"), " (passed on ", try_text(result.tries(), style_.retries), ")"});
    } else {
      text += paint(outcome_colour(result), result.passed ? "ok" : "FAILED");
      if (!result.earlier_tries.empty())
        text += concat({" (", try_text(result.tries(), style_.retries), ")"});
    }
    if (style_.report_time) text += concat({" <", seconds_text(result.elapsed, 3), "s>"});
    return text + '\n';
  }

  std::string terse_mark(const CaseResult& result) {
    std::string text = result.flaky()  ? paint(kYellow, "f")
                       : result.passed ? paint(kGreen, ".")
                                       : paint(outcome_colour(result), "F");
    if (++terse_column_ == kTerseWidth) {
      text += '\n';
      terse_column_ = 0;
    }
    return text;
  }

  static std::string_view outcome_colour(const CaseResult& result) {
    return result.passed ? kGreen : result.timed_out ? kYellow : kRed;
  }

  // `word` in `colour`, when colouring.
  std::string paint(std::string_view colour, std::string_view word) const {
    if (!style_.color) return std::string(word);
    return concat({colour, word, kReset});
  }

  void emit(std::string_view text) {
    put(out_, text);
    out_.flush();
  }

  std::ostream& out_;
  bool terse_;
  ReportStyle style_;
  int terse_column_ = 0;
  std::vector<Blocks> failed_;  // in the order the cases finished
  std::vector<Blocks> flaky_;
};

// `"message":...` and the failed check's `"file"` and `"line"`, each after a
// comma.
std::string json_failure(const std::string& message, const std::optional<CheckPlace>& where) {
  std::string text = concat({R"(,"message":")", json_escape(message), "\""});
  if (where) {
    text += concat({R"(,"file":")", json_escape(where->file_name()), R"(","line":)",
                    std::to_string(where->line())});
  }
  return text;
}

class JsonReporter : public Reporter {
 public:
  JsonReporter(std::ostream& out, unsigned retries) : out_(out), retries_(retries) {}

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
    const std::string_view event = result.flaky() ? "flaky" : result.passed ? "ok" : "failed";
    std::string text =
        concat({R"({"type":"test","name":")", json_escape(result.name), R"(","event":")", event,
                R"(","exec_time":)", seconds_text(result.elapsed, 6)});
    if (retries_ > 0) text += concat({R"(,"tries":)", std::to_string(result.tries())});
    if (!result.passed) text += json_failure(result.message, result.where);
    emit(text + "}\n");
  }

  void case_retrying(std::string_view name, const FailedTry& failed,
                     std::size_t failed_try) override {
    emit(concat({R"({"type":"test","name":")", json_escape(name),
                 R"(","event":"try_failed","try":)", std::to_string(failed_try), R"(,"of":)",
                 std::to_string(retries_ + 1), R"(,"exec_time":)", seconds_text(failed.elapsed, 6),
                 json_failure(failed.message, failed.where), "}\n"}));
  }

  void case_running_long(std::string_view, std::chrono::nanoseconds) override {}

  void suite_finished(const RunSummary& summary) override {
    emit(concat({R"({"type":"suite","event":")", summary.failed == 0 ? "ok" : "failed",
                 R"(","passed":)", std::to_string(summary.passed), R"(,"failed":)",
                 std::to_string(summary.failed), R"(,"filtered_out":)",
                 std::to_string(summary.filtered_out),
                 retries_ > 0 ? R"(,"flaky":)" + std::to_string(summary.flaky) : std::string(),
                 R"(,"exec_time":)", seconds_text(summary.elapsed, 6), "}\n"}));
  }

 private:
  void emit(std::string_view text) {
    put(out_, text);
    out_.flush();
  }

  std::ostream& out_;
  unsigned retries_;
};

}  // namespace

std::unique_ptr<Reporter> make_reporter(Format format, std::ostream& out, ReportStyle style) {
  switch (format) {
    case Format::kJson:
      return std::make_unique<JsonReporter>(out, style.retries);
    case Format::kTerse:
      style.report_time = false;
      return std::make_unique<ConsoleReporter>(out, true, style);
    case Format::kPretty:
      break;
  }
  return std::make_unique<ConsoleReporter>(out, false, style);
}

}  // namespace qev::harness::detail
