#include "selfcheck/platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include "qev/platform/internal/file_error.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#include <tlhelp32.h>

#include "qev/platform/internal/utf16.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "selfcheck/platform/posix_child.hpp"
#endif

namespace qev::selfcheck::platform {

std::string ProcessExit::describe() const {
  std::ostringstream out;
  switch (kind) {
    case Kind::kExited:
      out << "exited with status " << code;
      break;
    case Kind::kKilled:
      out << "killed";
      break;
    case Kind::kSignal:
      out << "ended by signal " << code;
      break;
    case Kind::kException:
      out << "ended by exception 0x" << std::hex << std::uppercase << code;
      break;
  }
  return out.str();
}

ProcessExit access_violation_exit() {
#ifdef _WIN32
  return {ProcessExit::Kind::kException, static_cast<std::uint32_t>(EXCEPTION_ACCESS_VIOLATION)};
#else
  return {ProcessExit::Kind::kSignal, static_cast<std::uint32_t>(SIGSEGV)};
#endif
}

Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
#ifdef _WIN32
      handle_(std::exchange(other.handle_, nullptr)),
      killed_(other.killed_),
#endif
      exit_(other.exit_) {
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
#ifdef _WIN32
    handle_ = std::exchange(other.handle_, nullptr);
    killed_ = other.killed_;
#endif
    exit_ = other.exit_;
  }
  return *this;
}

Process::~Process() {
  release();
}

void Process::release() noexcept {
  if (id_ == 0) return;
  if (!exit_) {
    kill();
    (void)wait();
  }
#ifdef _WIN32
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
#endif
  id_ = 0;
}

#ifdef _WIN32

namespace {

// The exit status TerminateProcess gives a child we kill; read back as
// kKilled only when our own TerminateProcess call succeeded.
constexpr UINT kKilledExitCode = 137;

std::expected<std::wstring, std::error_code> widen(const std::string& text) {
  auto wide = qev::platform::detail::utf16_from_utf8(text);
  if (!wide) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return std::move(*wide);
}

// Appends `arg` quoted the way CommandLineToArgvW and the C runtime undo:
// backslashes are literal except before a quote, where they double.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// Handles the child inherits, closed in this process once it has started.
class InheritedHandles {
 public:
  ~InheritedHandles() {
    for (HANDLE h : owned_) CloseHandle(h);
  }
  // For writing (created or truncated), or for reading an existing file.
  std::expected<HANDLE, std::error_code> file(const std::filesystem::path& path,
                                              bool for_reading = false) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h =
        CreateFileW(path.c_str(), for_reading ? GENERIC_READ : GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                    for_reading ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(qev::platform::last_windows_error());
    owned_.push_back(h);
    return h;
  }
  // An inheritable duplicate of one of our standard handles, or null when we
  // have none (a GUI parent, a closed stream).
  HANDLE standard(DWORD which) {
    HANDLE ours = GetStdHandle(which);
    HANDLE dup = nullptr;
    if (ours == nullptr || ours == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
      return nullptr;
    owned_.push_back(dup);
    return dup;
  }

 private:
  std::vector<HANDLE> owned_;
};

// Inheritable handles exist from their creation until the parent closes
// them after CreateProcessW; a child started by another thread in between
// would inherit them too and keep the redirect files open. Starts are rare,
// so they simply take turns.
std::mutex& start_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

std::expected<Process, std::error_code> Process::start(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const ProcessOptions& options) {
  std::wstring line;
  append_quoted(line, program.native());
  for (const std::string& arg : args) {
    auto wide = widen(arg);
    if (!wide) return std::unexpected(wide.error());
    append_quoted(line, *wide);
  }

  std::lock_guard lock(start_mutex());
  InheritedHandles handles;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (options.stdin_file || options.stdout_file || options.stderr_file ||
      options.stderr_to_stdout) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    if (options.stdin_file) {
      auto h = handles.file(*options.stdin_file, true);
      if (!h) return std::unexpected(h.error());
      startup.hStdInput = *h;
    } else {
      startup.hStdInput = handles.standard(STD_INPUT_HANDLE);
    }
    for (auto [file, target, which] :
         {std::tuple{&options.stdout_file, &startup.hStdOutput, STD_OUTPUT_HANDLE},
          std::tuple{&options.stderr_file, &startup.hStdError, STD_ERROR_HANDLE}}) {
      if (which == STD_ERROR_HANDLE && options.stderr_to_stdout) {
        *target = startup.hStdOutput;
      } else if (*file) {
        auto h = handles.file(**file);
        if (!h) return std::unexpected(h.error());
        *target = *h;
      } else {
        *target = handles.standard(which);
      }
    }
  }
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info))
    return std::unexpected(qev::platform::last_windows_error());
  CloseHandle(info.hThread);
  Process process;
  process.id_ = info.dwProcessId;
  process.handle_ = info.hProcess;
  return process;
}

std::optional<ProcessExit> Process::wait_for(std::chrono::milliseconds limit) {
  if (exit_ || handle_ == nullptr) return exit_;
  const auto ms = limit.count() <= 0          ? DWORD{0}
                  : limit.count() >= INFINITE ? INFINITE - 1
                                              : static_cast<DWORD>(limit.count());
  if (WaitForSingleObject(handle_, ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(handle_, &code);
  ProcessExit exit{ProcessExit::Kind::kExited, code};
  if (killed_ && code == kKilledExitCode) {
    exit.kind = ProcessExit::Kind::kKilled;
  } else if (code >= 0xC0000000u) {
    // Error-severity NTSTATUS values are what a process that dies of an
    // unhandled exception ends with; no program exits with them on purpose.
    exit.kind = ProcessExit::Kind::kException;
  }
  exit_ = exit;
  return exit_;
}

ProcessExit Process::wait() {
  while (!exit_ && handle_ != nullptr) (void)wait_for(std::chrono::milliseconds(INFINITE - 1));
  return exit_.value_or(ProcessExit{});
}

void Process::kill() {
  if (exit_ || handle_ == nullptr) return;
  // Fails (access denied) once the process has ended; its own exit code
  // then stands.
  if (TerminateProcess(handle_, kKilledExitCode)) killed_ = true;
}

std::expected<void, std::error_code> Process::suspend() {
  if (exit_ || handle_ == nullptr)
    return std::unexpected(std::make_error_code(std::errc::no_such_process));
  // Windows has no call that stops a whole process; its threads are
  // suspended one by one from a snapshot of the system's threads.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::unexpected(qev::platform::last_windows_error());
  std::expected<void, std::error_code> result;
  bool any = false;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more && result;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != id_) continue;
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (thread == nullptr || SuspendThread(thread) == static_cast<DWORD>(-1)) {
      result = std::unexpected(qev::platform::last_windows_error());
    } else {
      any = true;
    }
    if (thread != nullptr) CloseHandle(thread);
  }
  CloseHandle(snapshot);
  if (result && !any) result = std::unexpected(std::make_error_code(std::errc::no_such_process));
  return result;
}

std::expected<void, std::error_code> Process::request_stop(bool /*interrupt*/) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

bool process_exists(std::uint32_t id) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

std::expected<std::filesystem::path, std::error_code> current_executable() {
  // GetModuleFileNameW cuts the name to fit and says so only by filling the
  // buffer; grow it until the name fits (32767 is the longest path there is).
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(qev::platform::last_windows_error());
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768)
      return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::vector<std::string>, std::error_code> utf8_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::unexpected(qev::platform::last_windows_error());
  std::vector<std::string> args;
  std::error_code error;
  for (int i = 1; i < count; ++i) {
    auto arg = qev::platform::detail::utf8_from_utf16(wide[i]);
    if (!arg) {
      error = std::make_error_code(std::errc::illegal_byte_sequence);
      break;
    }
    args.push_back(std::move(*arg));
  }
  LocalFree(wide);
  if (error) return std::unexpected(error);
  return args;
}

#else  // POSIX

bool process_exists(std::uint32_t id) {
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

std::expected<std::filesystem::path, std::error_code> current_executable() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

std::expected<std::vector<std::string>, std::error_code> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

using posix_child::exit_of;

std::expected<Process, std::error_code> Process::start(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const ProcessOptions& options) {
  // Everything the child needs is built before fork(): between fork() and
  // exec() only async-signal-safe calls are allowed.
  const posix_child::ExecArguments argv(program, args);
  const std::string in = options.stdin_file ? options.stdin_file->native() : std::string();
  const std::string out = options.stdout_file ? options.stdout_file->native() : std::string();
  const std::string err = options.stderr_file ? options.stderr_file->native() : std::string();
  const bool merge_err = options.stderr_to_stdout;

  // The child reports a failed exec (or redirect) as its errno on this pipe,
  // which exec closes on success; start() then fails instead of returning a
  // child that exits 127.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(qev::platform::last_errno());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    if (options.no_core_dump) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
    }
    const auto redirect = [](const std::string& file, int target) {
      if (file.empty()) return true;
      const int flags =
          target == STDIN_FILENO ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
      const int fd = ::open(file.c_str(), flags, 0644);
      return fd >= 0 && ::dup2(fd, target) >= 0;
    };
    if (redirect(in, STDIN_FILENO) && redirect(out, STDOUT_FILENO) &&
        (merge_err ? ::dup2(STDOUT_FILENO, STDERR_FILENO) >= 0 : redirect(err, STDERR_FILENO)))
      ::execv(argv.program(), argv.data());
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(std::error_code(fork_error, std::generic_category()));
  }
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(child_error, std::generic_category()));
  }
  Process process;
  process.id_ = static_cast<std::uint32_t>(pid);
  return process;
}

std::optional<ProcessExit> Process::wait_for(std::chrono::milliseconds limit) {
  if (exit_ || id_ == 0) return exit_;
  const auto pid = static_cast<pid_t>(id_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // waitpid has no timeout: poll, starting fine-grained so short waits stay
  // short, and backing off to at most 10 ms.
  auto step = std::chrono::microseconds(200);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      exit_ = exit_of(status);
      return exit_;
    }
    if (r < 0 && errno != EINTR) {
      // Not our child any more (reaped elsewhere): nothing left to wait for.
      exit_ = ProcessExit{ProcessExit::Kind::kSignal, 0};
      return exit_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::microseconds(10'000));
  }
}

ProcessExit Process::wait() {
  if (exit_ || id_ == 0) return exit_.value_or(ProcessExit{});
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(static_cast<pid_t>(id_), &status, 0)) < 0 && errno == EINTR) {
  }
  exit_ = r < 0 ? ProcessExit{ProcessExit::Kind::kSignal, 0} : exit_of(status);
  return *exit_;
}

void Process::kill() {
  if (exit_ || id_ == 0) return;
  // An ended but unreaped child is a zombie; SIGKILL to it does nothing, so
  // its own exit status stands.
  ::kill(static_cast<pid_t>(id_), SIGKILL);
}

std::expected<void, std::error_code> Process::suspend() {
  if (exit_ || id_ == 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  if (::kill(static_cast<pid_t>(id_), SIGSTOP) != 0)
    return std::unexpected(qev::platform::last_errno());
  return {};
}

std::expected<void, std::error_code> Process::request_stop(bool interrupt) {
  if (exit_ || id_ == 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  if (::kill(static_cast<pid_t>(id_), interrupt ? SIGINT : SIGTERM) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

#endif

}  // namespace qev::selfcheck::platform
