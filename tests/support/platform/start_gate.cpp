#include "support/platform/start_gate.hpp"

#include <atomic>
#include <fstream>
#include <thread>
#include <utility>

#include "qev/platform/internal/file_error.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace qev::platform {

namespace fs = std::filesystem;

namespace {

std::error_code system_error_now() {
#ifdef _WIN32
  return last_windows_error();
#else
  return last_errno();
#endif
}

std::expected<void, std::error_code> announce(const fs::path& ready_file) {
  std::ofstream out(ready_file, std::ios::binary);
  if (!out) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

// A name no other gate of this machine has: process, instant and a count.
std::string unique_tag() {
  static std::atomic<unsigned> count{0};
#ifdef _WIN32
  const auto pid = static_cast<unsigned long>(GetCurrentProcessId());
#else
  const auto pid = static_cast<unsigned long>(::getpid());
#endif
  return std::to_string(pid) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(count++);
}

}  // namespace

#ifdef _WIN32

std::expected<StartGate, std::error_code> StartGate::create(const fs::path&) {
  std::string name = "Local\\qev-test-gate-" + unique_tag();
  const std::wstring wide(name.begin(), name.end());
  HANDLE event = CreateEventW(nullptr, /*manual reset=*/TRUE, /*signalled=*/FALSE, wide.c_str());
  if (event == nullptr) return std::unexpected(system_error_now());
  return StartGate(reinterpret_cast<std::intptr_t>(event), std::move(name));
}

void StartGate::open() {
  if (handle_ == -1) return;
  HANDLE event = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  SetEvent(event);
  CloseHandle(event);
}

std::expected<void, std::error_code> wait_at_start_gate(const std::string& name,
                                                        const fs::path& ready_file,
                                                        std::chrono::milliseconds limit) {
  const std::wstring wide(name.begin(), name.end());
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, wide.c_str());
  if (event == nullptr) return std::unexpected(system_error_now());
  auto announced = announce(ready_file);
  const DWORD waited =
      announced ? WaitForSingleObject(event, static_cast<DWORD>(limit.count())) : WAIT_FAILED;
  CloseHandle(event);
  if (!announced) return announced;
  if (waited == WAIT_TIMEOUT) return std::unexpected(std::make_error_code(std::errc::timed_out));
  if (waited != WAIT_OBJECT_0) return std::unexpected(system_error_now());
  return {};
}

#else

std::expected<StartGate, std::error_code> StartGate::create(const fs::path& dir) {
  std::string name = (dir / ("start-gate-" + unique_tag())).string();
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error_now());
  if (::flock(fd, LOCK_EX) != 0) {
    const std::error_code error = system_error_now();
    ::close(fd);
    return std::unexpected(error);
  }
  return StartGate(fd, std::move(name));
}

void StartGate::open() {
  // Closing the only descriptor of the lock releases it.
  if (handle_ != -1) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

// The wait has no limit of its own: the parent's lock goes with the parent,
// so a child never waits for a parent that is gone.
std::expected<void, std::error_code> wait_at_start_gate(const std::string& name,
                                                        const fs::path& ready_file,
                                                        std::chrono::milliseconds) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_now());
  auto announced = announce(ready_file);
  int rc = 0;
  if (announced) {
    do {
      rc = ::flock(fd, LOCK_SH);
    } while (rc != 0 && errno == EINTR);
  }
  const std::error_code error = rc != 0 ? system_error_now() : std::error_code{};
  ::close(fd);
  if (!announced) return announced;
  if (error) return std::unexpected(error);
  return {};
}

#endif

StartGate::~StartGate() {
  open();
}

StartGate::StartGate(StartGate&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), name_(std::move(other.name_)) {}

bool StartGate::open_when_ready(const std::vector<fs::path>& ready_files,
                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const fs::path& file : ready_files) {
    std::error_code ec;
    while (!fs::exists(file, ec)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // A child creates its ready file just before it starts to wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  open();
  return true;
}

}  // namespace qev::platform
