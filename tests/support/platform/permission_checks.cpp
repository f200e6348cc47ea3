#include "support/platform/permission_checks.hpp"

#include <thread>

#include "qev/platform/internal/file_error.hpp"

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#elif !defined(_WIN32)
#include <unistd.h>
#endif

namespace qev::platform {

#ifdef _WIN32

std::expected<void, std::error_code> run_with_permission_checks(const std::function<void()>&) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

#else

namespace {

#ifdef __linux__
// Clears the two overriding capabilities from the calling thread's effective
// set. The raw system call acts on this thread alone; the C library's
// wrappers would apply a change to every thread of the process.
std::error_code drop_overrides_of_this_thread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return last_errno();
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  if (::syscall(SYS_capset, &header, data) != 0) return last_errno();
  return {};
}
#endif

}  // namespace

std::expected<void, std::error_code> run_with_permission_checks(const std::function<void()>& body) {
  std::error_code failure;
  std::thread thread([&] {
    if (::geteuid() == 0) {
#ifdef __linux__
      failure = drop_overrides_of_this_thread();
#else
      failure = std::make_error_code(std::errc::operation_not_supported);
#endif
    }
    if (!failure) body();
  });
  thread.join();
  if (failure) return std::unexpected(failure);
  return {};
}

#endif

}  // namespace qev::platform
