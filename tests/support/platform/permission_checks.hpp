// Running code under the file system's permission checks even as root, for
// tests of what the library does with a folder it may not write.
#pragma once

#include <expected>
#include <functional>
#include <system_error>

namespace qev::platform {

// Runs `body` on a thread of its own to which the permission bits of files
// and folders apply. A process of another user is checked anyway; for root,
// on Linux, the thread first drops from its effective capabilities the two
// that pass every such check (CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH).
// Capabilities belong to each thread, so the rest of the process keeps them,
// and they end with the thread. Fails, without running `body`, with
// std::errc::operation_not_supported where the checks cannot be had: on
// Windows, whose read-only attribute does not keep anyone from creating
// files in a folder, and for root elsewhere than on Linux; with the
// system's error when the capabilities cannot be dropped.
[[nodiscard]] std::expected<void, std::error_code> run_with_permission_checks(
    const std::function<void()>& body);

}  // namespace qev::platform
