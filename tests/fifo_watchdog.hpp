// A watchdog for tests that plant a FIFO where a regular file is expected.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace test_support {

// Plays the peer that an open of a FIFO waits for, once `fifo` has been
// waited on far longer than any operation takes (`after`), so that an
// operation that blocks on it fails its test instead of hanging the run.
class FifoWatchdog {
 public:
  FifoWatchdog(std::filesystem::path fifo, std::chrono::seconds after)
      : fifo_(std::move(fifo)), after_(after), thread_([this] { watch(); }) {}
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;
  ~FifoWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, after_, [this] { return stop_; })) return;
    fired_ = true;
    // A FIFO planted read-only would refuse the peer's end for writing.
    std::error_code ec;
    std::filesystem::permissions(
        fifo_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    // Opening both ends releases an open waiting for a peer; closing them
    // again ends a read waiting for data. Repeated until the operation is
    // done, in case it opens the FIFO more than once.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
      std::fstream peer(fifo_, std::ios::in | std::ios::out | std::ios::binary);
    }
  }

  std::filesystem::path fifo_;
  std::chrono::seconds after_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace test_support
