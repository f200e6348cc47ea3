#include "harness/crash_report.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <string_view>

#include "platform/crash.hpp"

namespace harness::detail {

namespace {

std::array<std::atomic<const Case*>, kCrashSlots> running_slots{};
std::atomic<std::size_t> untracked_running{0};

static_assert(std::atomic<const Case*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

void write(std::string_view text) {
  platform::write_stderr_raw(text.data(), text.size());
}

// Decimal digits without allocation or locale: safe inside a signal handler.
void write_number(std::size_t value) {
  char digits[24];
  std::size_t length = 0;
  do {
    digits[sizeof digits - 1 - length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  platform::write_stderr_raw(digits + sizeof digits - length, length);
}

std::string_view signal_name(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return {};
  }
}

}  // namespace

RunningSlot::RunningSlot(const Case& c) noexcept : index_(kCrashSlots) {
  for (std::size_t i = 0; i < kCrashSlots; ++i) {
    const Case* expected = nullptr;
    if (running_slots[i].compare_exchange_strong(expected, &c, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
      index_ = i;
      return;
    }
  }
  untracked_running.fetch_add(1, std::memory_order_relaxed);
}

RunningSlot::~RunningSlot() {
  if (index_ < kCrashSlots) {
    running_slots[index_].store(nullptr, std::memory_order_release);
  } else {
    untracked_running.fetch_sub(1, std::memory_order_relaxed);
  }
}

void report_crash(int signal_number) {
  write("\nthe process crashed (signal ");
  write_number(static_cast<std::size_t>(signal_number < 0 ? 0 : signal_number));
  if (std::string_view name = signal_name(signal_number); !name.empty()) {
    write(", ");
    write(name);
  }
  write(") while running:\n");
  bool any = false;
  for (const std::atomic<const Case*>& slot : running_slots) {
    const Case* c = slot.load(std::memory_order_acquire);
    if (c == nullptr) continue;
    any = true;
    write("    ");
    write(c->name);
    write("\n");
  }
  const std::size_t untracked = untracked_running.load(std::memory_order_relaxed);
  if (untracked > 0) {
    write("    and ");
    write_number(untracked);
    write(" more\n");
  }
  if (!any && untracked == 0) write("    no case\n");
}

}  // namespace harness::detail
