#pragma once
// Processes that outlive the run that started them. A pid alone does not name a process (the
// kernel reuses pids), so a process is recorded by its identity: pid, start time and executable.
// A later run ends it only if the pid still belongs to that same process — never by name.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace pelorn::platform {

struct ProcessIdentity {
  pid_t pid = 0;
  uint64_t start_time = 0;  // clock ticks after boot, as the kernel reports it
  std::string exe;          // absolute path of the running executable
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the live process `pid`; fails with a text when there is none or it cannot be read.
Result<ProcessIdentity> process_identity(pid_t pid);

// Writes `identity` to `record_path` (creating its folder), replacing any earlier record atomically.
Result<void> write_process_record(const std::filesystem::path& record_path, const ProcessIdentity& identity);
// Records the live process `pid` so that a later run can end it if it is left behind. Call it
// once `pid` runs the program's own executable (posix_spawn returns after the exec; a plain
// fork does not), or the record names the parent's executable and will never match.
Result<void> record_process(const std::filesystem::path& record_path, pid_t pid);

inline constexpr std::chrono::milliseconds kDefaultEndGrace{2000};

// SIGTERM, then SIGKILL if it has not exited within `grace`. Returns once it has exited (or a
// short wait after SIGKILL has passed). Safe against pid reuse: the process is held by a pid
// file descriptor and its identity is checked before any signal is sent.
Result<void> end_process(const ProcessIdentity& identity, std::chrono::milliseconds grace = kDefaultEndGrace);

enum class LeftoverOutcome {
  NoRecord,  // nothing was recorded
  Stale,     // the recorded process is gone, or the pid now names another process: left alone
  Ended,     // the recorded process was still running and has been ended
  Failed,    // it was still running but could not be ended (the reason is logged)
};

// Ends the process recorded at `record_path` if it is still the same process, then removes the
// record whatever it held.
LeftoverOutcome end_leftover_process(const std::filesystem::path& record_path,
                                     std::chrono::milliseconds grace = kDefaultEndGrace);

}  // namespace pelorn::platform
