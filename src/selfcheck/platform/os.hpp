// Which operating system the program was built for and runs on, for the few
// places outside the platform layer (mostly tests) whose expectations differ.
#pragma once

namespace qev::selfcheck::platform {

#ifdef _WIN32
inline constexpr bool kIsWindows = true;
#else
inline constexpr bool kIsWindows = false;
#endif

// Whether this Windows program runs under Wine rather than Windows (Wine's
// ntdll exports wine_get_version). Always false on POSIX. Wine differs from
// Windows in places a test can notice, such as file creation times.
bool running_under_wine();

}  // namespace qev::selfcheck::platform
