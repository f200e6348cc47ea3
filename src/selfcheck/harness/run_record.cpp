#include "selfcheck/harness/run_record.hpp"

#include <array>
#include <chrono>
#include <new>
#include <thread>

#include "qev/platform/clock.hpp"
#include "selfcheck/harness/junit.hpp"

namespace qev::harness::detail {

namespace {

std::array<std::atomic<const Case*>, kRunningSlots> running_slots{};
std::array<std::atomic<std::int64_t>, kRunningSlots> running_since{};
std::atomic<std::size_t> untracked_running{0};
std::atomic<RunRecord*> armed_run{nullptr};

static_assert(std::atomic<const Case*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<RunRecord*>::is_always_lock_free);

// Buffers writes to the report file so that a document is not written a few
// bytes per system call. A failed write cannot be reported from here; the
// rest is still tried, and failed() tells that the document is not whole.
class FileSink {
 public:
  explicit FileSink(selfcheck::platform::RawFile& file) : file_(file) {}

  void put(std::string_view part) {
    while (!part.empty()) {
      if (length_ == sizeof buffer_) flush();
      const std::size_t room = sizeof buffer_ - length_;
      const std::size_t n = part.size() < room ? part.size() : room;
      for (std::size_t i = 0; i < n; ++i) buffer_[length_ + i] = part[i];
      length_ += n;
      part.remove_prefix(n);
    }
  }

  void flush() {
    if (length_ > 0 && !file_.write_all(buffer_, length_)) failed_ = true;
    length_ = 0;
  }

  // Whether a write failed, so the document is not whole.
  bool failed() const { return failed_; }

 private:
  selfcheck::platform::RawFile& file_;
  bool failed_ = false;
  char buffer_[4096];
  std::size_t length_ = 0;
};

std::chrono::nanoseconds since(std::int64_t start_ns, std::int64_t now_ns) {
  return std::chrono::nanoseconds(now_ns > start_ns ? now_ns - start_ns : 0);
}

}  // namespace

RunningSlot::RunningSlot(const Case& c) noexcept : index_(kRunningSlots) {
  const std::int64_t now = platform::monotonic_ns();
  for (std::size_t i = 0; i < kRunningSlots; ++i) {
    const Case* expected = nullptr;
    if (running_slots[i].compare_exchange_strong(expected, &c, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed)) {
      running_since[i].store(now, std::memory_order_release);
      index_ = i;
      return;
    }
  }
  untracked_running.fetch_add(1, std::memory_order_relaxed);
}

RunningSlot::~RunningSlot() {
  if (index_ < kRunningSlots) {
    running_slots[index_].store(nullptr, std::memory_order_release);
  } else {
    untracked_running.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::size_t running_cases(std::span<RunningCase, kRunningSlots> out) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < kRunningSlots; ++i) {
    const Case* c = running_slots[i].load(std::memory_order_acquire);
    if (c == nullptr) continue;
    out[count++] = {c, running_since[i].load(std::memory_order_acquire)};
  }
  return count;
}

std::size_t untracked_running_cases() noexcept {
  return untracked_running.load(std::memory_order_relaxed);
}

RunRecord::RunRecord(std::size_t case_count, std::string_view suite_name,
                     std::string_view junit_properties, JunitTarget junit)
    : capacity_(case_count),
      suite_name_(suite_name),
      junit_properties_(junit_properties),
      junit_(junit),
      started_ns_(platform::monotonic_ns()),
      fragments_(std::make_unique<std::string[]>(case_count)),
      names_(std::make_unique<std::string_view[]>(case_count)) {}

void RunRecord::case_finished(const CaseResult& result) noexcept {
  const std::size_t n = published_.load(std::memory_order_relaxed);
  if (n >= capacity_) return;
  try {
    fragments_[n] = junit_case(result);
  } catch (...) {
    return;
  }
  names_[n] = result.name;
  if (!result.passed) failed_.fetch_add(1, std::memory_order_relaxed);
  published_.store(n + 1, std::memory_order_release);
}

bool RunRecord::claim_junit() noexcept {
  const bool wanted = junit_.held != nullptr || junit_.path != nullptr;
  return wanted && !junit_claimed_.exchange(true, std::memory_order_acq_rel);
}

void RunRecord::write_broken_run_junit(std::string_view error_type,
                                       std::string_view message) noexcept {
  if (!claim_junit()) return;
  const std::int64_t now = platform::monotonic_ns();
  const std::size_t finished = published_.load(std::memory_order_acquire);
  const std::size_t failed = failed_.load(std::memory_order_relaxed);

  // A case abandoned after its deadline is both reported (timed out) and
  // still running; it is listed once, with its reported result.
  std::array<RunningCase, kRunningSlots> running;
  const std::size_t running_count = running_cases(running);
  std::size_t unfinished = 0;
  for (std::size_t r = 0; r < running_count; ++r) {
    bool reported = false;
    for (std::size_t f = 0; f < finished && !reported; ++f) {
      reported = names_[f] == running[r].c->name;
    }
    if (!reported) running[unfinished++] = running[r];
  }

  // A report made here is written to the staging name and renamed over the
  // final one, as the end of a run does (see JunitTarget).
  selfcheck::platform::RawFile made;
  selfcheck::platform::RawFile* file = junit_.held;
  if (file == nullptr) {
    made = selfcheck::platform::RawFile::create_new_in_handler(*junit_.staging);
    file = &made;
  }
  if (!file->is_open()) return;
  FileSink sink(*file);
  junit_open(sink, suite_name_,
             {finished + unfinished, failed, unfinished, since(started_ns_, now)},
             junit_properties_);
  for (std::size_t f = 0; f < finished; ++f) sink.put(fragments_[f]);
  for (std::size_t r = 0; r < unfinished; ++r) {
    junit_error_case(sink, running[r].c->name, since(running[r].started_ns, now), error_type,
                     message);
  }
  junit_close(sink);
  sink.flush();
  // Only a whole document takes the name; a cut one stays under the
  // staging name.
  if (file == &made && made.close() && !sink.failed()) {
    (void)selfcheck::platform::RawFile::rename_in_handler(*junit_.staging, *junit_.path);
  }
}

ArmedRun::ArmedRun(RunRecord& record) : armed_(nullptr) {
  RunRecord* expected = nullptr;
  if (armed_run.compare_exchange_strong(expected, &record, std::memory_order_acq_rel)) {
    armed_ = &record;
  }
}

ArmedRun::~ArmedRun() {
  if (armed_ == nullptr) return;
  if (armed_run.exchange(nullptr, std::memory_order_acq_rel) == armed_) return;
  // A crash or exit hook has taken the run over and is ending the process;
  // the record must stay valid until it has.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool run_in_progress() noexcept {
  return armed_run.load(std::memory_order_acquire) != nullptr;
}

void finish_junit_of_broken_run(std::string_view error_type, std::string_view message) noexcept {
  if (RunRecord* record = armed_run.exchange(nullptr, std::memory_order_acq_rel)) {
    record->write_broken_run_junit(error_type, message);
  }
}

}  // namespace qev::harness::detail
