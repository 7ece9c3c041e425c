#pragma once
// Waiting for and signalling a process through its pid file descriptor (Linux only), shared by
// the child handle and the end of a recorded leftover.
#include <sys/types.h>

#include <chrono>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace pelorn::platform::pidfd {

// A pid file descriptor for `pid` (close-on-exec), or an empty one with errno set.
util::UniqueFd open(pid_t pid);

// Waits until the process behind `fd` has exited (it need not be our child); false after `timeout`.
bool wait_exit(const util::UniqueFd& fd, std::chrono::milliseconds timeout);

// SIGTERM, then SIGKILL if it has not exited within `grace`; returns once it has exited. Fails with
// a text when it cannot be signalled or is still there after SIGKILL.
Result<void> terminate(const util::UniqueFd& fd, pid_t pid, std::chrono::milliseconds grace);

}  // namespace pelorn::platform::pidfd
