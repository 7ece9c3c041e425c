#pragma once
// Child processes of ours, and processes that outlive the run that started them.
//
// A child is started from an argument vector (never through a shell), with standard input from
// /dev/null and none of our other descriptors, and dies with this process however it ends. It is
// held by a pid file descriptor until it is reaped, so no liveness test or signal can reach
// another process that reused its pid.
//
// A pid alone does not name a process (the kernel reuses pids), so a process that may outlive us
// is recorded by its identity: pid, start time and executable, and so is the process that started
// it. A later run ends it only if the pid still belongs to that same process and the process that
// started it is gone — never by name.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace pelorn::platform {

inline constexpr std::chrono::milliseconds kDefaultEndGrace{2000};

// How a child of ours ended.
struct ExitStatus {
  bool signaled = false;
  int value = 0;  // the exit code, or the number of the signal that ended it
  bool success() const { return !signaled && value == 0; }
  // "exit code 1", "signal 9"
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // A child that still runs is killed (SIGKILL) and reaped: none is left behind as a zombie.
  ~ChildProcess();

  pid_t pid() const;
  // How it ended, once it has (it is reaped then); nullopt while it runs. Never blocks; safe to
  // call from several threads at once.
  std::optional<ExitStatus> exit_status() const;
  bool running() const { return !exit_status(); }
  // Waits up to `limit` for it to end.
  std::optional<ExitStatus> wait(std::chrono::milliseconds limit) const;
  // SIGTERM, then SIGKILL if it has not ended within `grace`; returns once it has ended. Fails
  // with a text when it cannot be signalled or outlives SIGKILL.
  Result<ExitStatus> end(std::chrono::milliseconds grace = kDefaultEndGrace);

 private:
  friend Result<ChildProcess> spawn(const std::vector<std::string>& argv, int output_fd,
                                    const std::vector<std::string>& extra_env);
  struct Held;
  explicit ChildProcess(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

// Starts argv[0] with the arguments that follow. argv[0] is found as find_program finds it. The
// child's standard output and standard error go to `output_fd` (our descriptor, left open here),
// or to /dev/null when it is -1. It is sent SIGKILL when this process ends, however it ends.
// Fails with the system's error text ("No such file or directory (os error 2)") when it cannot
// be started; the exec has happened when this returns. The child's environment is ours with the
// "NAME=value" entries of `extra_env` added, each replacing one of ours of that name (a secret
// handed over there stays out of the argument vector, which any local user can read).
Result<ChildProcess> spawn(const std::vector<std::string>& argv, int output_fd = -1,
                           const std::vector<std::string>& extra_env = {});

// The program a spawn of `name` runs: a name holding "/" as it stands, a bare name from the first
// folder of PATH that holds an executable file of that name. nullopt when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

struct Finished {
  ExitStatus status;
  std::string output;  // standard output, when it was asked for
};

// Runs a program to its end with no input and standard error discarded; standard output is read
// whole when `read_output`, else discarded (an unread pipe would stall a talkative program). A
// program still running after `limit` is killed and counts as ended by SIGKILL.
Result<Finished> run_to_end(const std::vector<std::string>& argv, bool read_output, std::chrono::milliseconds limit);

// Whether the socket that accepts TCP connections to 127.0.0.1:`port` is one of `pid`'s
// descriptors: a connection that succeeded reached that process and not another one.
bool holds_loopback_listener(pid_t pid, std::uint16_t port);

struct ProcessIdentity {
  pid_t pid = 0;
  uint64_t start_time = 0;  // clock ticks after boot, as the kernel reports it
  std::string exe;          // absolute path of the running executable
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the live process `pid`; fails with a text when there is none or it cannot be read.
Result<ProcessIdentity> process_identity(pid_t pid);

// A process that may outlive the run that started it, and that run's own process.
struct ProcessRecord {
  ProcessIdentity process;
  // None in the records of versions that did not note it: such a process counts as left behind.
  std::optional<ProcessIdentity> owner;
};

// Writes `record` to `record_path` (creating its folder), replacing any earlier record atomically.
// An executable whose path holds a line feed cannot be recorded.
Result<void> write_process_record(const std::filesystem::path& record_path, const ProcessRecord& record);
// Records the live process `pid`, started by this process, so that a later run can end it if it
// is left behind. Call it once `pid` runs the program's own executable (spawn and posix_spawn
// return after the exec; a plain fork does not), or the record names the parent's executable and
// will never match.
Result<void> record_process(const std::filesystem::path& record_path, pid_t pid);

// SIGTERM, then SIGKILL if it has not exited within `grace`. Returns once it has exited (or a
// short wait after SIGKILL has passed). Safe against pid reuse: the process is held by a pid
// file descriptor and its identity is checked before any signal is sent.
Result<void> end_process(const ProcessIdentity& identity, std::chrono::milliseconds grace = kDefaultEndGrace);

enum class LeftoverOutcome {
  NoRecord,      // nothing was recorded
  Stale,         // the recorded process is gone, or the pid now names another process: left alone
  OwnerRunning,  // it runs for the process that started it, which still runs: left alone, record and all
  Ended,         // the recorded process was still running, its owner gone, and has been ended
  Failed,        // it was left behind but could not be ended (the reason is logged)
  NotOurs,       // the record is no regular file of this user's: not read, and left where it is
};

// Ends the process recorded at `record_path` if it is still the same process and the process that
// started it is gone, then removes the record; a process whose owner still runs is its owner's to
// end, and keeps its record. Only a record that is this user's own regular file is read: what
// another user wrote (or a link to it) names no process of ours to end.
LeftoverOutcome end_leftover_process(const std::filesystem::path& record_path,
                                     std::chrono::milliseconds grace = kDefaultEndGrace);

}  // namespace pelorn::platform
