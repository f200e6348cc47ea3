// Starting and supervising child processes: the test programs that run the
// harness or the spool in processes of their own. The library itself starts
// no program.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qev::selfcheck::platform {

// How a child process ended.
struct ProcessExit {
  enum class Kind {
    kExited,     // returned from main or called exit: `code` is its status
    kKilled,     // ended by Process::kill (POSIX: by SIGKILL from anyone)
    kSignal,     // POSIX: ended by another signal, `code` is its number
    kException,  // Windows: ended by an unhandled structured exception,
                 // `code` is its NTSTATUS (e.g. 0xC0000005, access violation)
  };
  Kind kind = Kind::kExited;
  std::uint32_t code = 0;

  bool exited_with(std::uint32_t status) const { return kind == Kind::kExited && code == status; }
  // E.g. "exited with status 2", "killed", "ended by signal 11",
  // "ended by exception 0xC0000005".
  std::string describe() const;
};

// How a process ends that dies of an invalid memory access: by SIGSEGV on
// POSIX, by exception 0xC0000005 (EXCEPTION_ACCESS_VIOLATION) on Windows.
ProcessExit access_violation_exit();

struct ProcessOptions {
  // Standard input is read from this file when set, and inherited otherwise.
  std::optional<std::filesystem::path> stdin_file;
  // Standard output and error go to these files (created or truncated) when
  // set, and are shared with this process otherwise.
  std::optional<std::filesystem::path> stdout_file;
  std::optional<std::filesystem::path> stderr_file;
  // Standard error goes wherever standard output goes (stdout_file, or this
  // process's standard output), sharing one file position, so the two
  // streams interleave as they were written. stderr_file is then ignored.
  bool stderr_to_stdout = false;
  // POSIX: no core file when the child crashes. Windows writes none anyway.
  bool no_core_dump = false;
};

// A running child. Not copyable; a child still running when its Process is
// destroyed is killed and waited for, so no test leaves one behind.
class Process {
 public:
  // Starts `program` with `args` (argv[1..]), with this process's
  // environment and working directory. On Windows the arguments are quoted
  // so that the child's CommandLineToArgvW gives them back unchanged.
  [[nodiscard]] static std::expected<Process, std::error_code> start(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const ProcessOptions& options = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Waits until the child ends; returns how it ended (again on later calls).
  ProcessExit wait();
  // Waits at most `limit`; nullopt when the child is still running then.
  std::optional<ProcessExit> wait_for(std::chrono::milliseconds limit);
  // How it ended, without waiting; nullopt while it runs.
  std::optional<ProcessExit> poll() { return wait_for(std::chrono::milliseconds(0)); }
  // Ends the child at once (SIGKILL, TerminateProcess). A child that has
  // already ended is left as it is. Call wait() afterwards for the outcome.
  void kill();
  // Freezes the child where it is without ending it (POSIX: SIGSTOP; Windows:
  // every thread of it suspended). kill() still ends a frozen child.
  [[nodiscard]] std::expected<void, std::error_code> suspend();
  // Asks the child to stop, as a user does: `interrupt` is Ctrl-C (SIGINT),
  // otherwise SIGTERM. POSIX only: std::errc::operation_not_supported on
  // Windows, where a console event reaches every process on the console.
  [[nodiscard]] std::expected<void, std::error_code> request_stop(bool interrupt);

  // The child's process identifier.
  std::uint32_t id() const { return id_; }

 private:
  Process() = default;
  void release() noexcept;

  std::uint32_t id_ = 0;
#ifdef _WIN32
  void* handle_ = nullptr;  // the process HANDLE
  bool killed_ = false;
#endif
  std::optional<ProcessExit> exit_;
};

// Whether a process with identifier `id` exists now (one that has ended but
// was not waited for by its parent yet counts as existing).
bool process_exists(std::uint32_t id);

// The path of this process's own executable file (POSIX: /proc/self/exe
// resolved; Windows: GetModuleFileNameW), for starting it again.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> current_executable();

// This process's command-line arguments (argv[1..]) as UTF-8. On Windows
// they are read from the UTF-16 command line, since main's narrow argv is in
// the ANSI code page; an argument that does not convert is an error. On
// POSIX they are argv as it is.
[[nodiscard]] std::expected<std::vector<std::string>, std::error_code> utf8_arguments(int argc,
                                                                                      char** argv);

}  // namespace qev::selfcheck::platform
