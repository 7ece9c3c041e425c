#include "platform/linux/pidfd.hpp"

#include <poll.h>
#include <signal.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/os_error.hpp"

namespace pelorn::platform::pidfd {

namespace {

const auto& logger() {
  static const auto log = util::log::get("pelorn::platform::process");
  return log;
}

// After SIGKILL the kernel still has to tear the process down; this long is plenty.
constexpr std::chrono::milliseconds kKillWait{1000};

}  // namespace

util::UniqueFd open(pid_t pid) {
  // pidfd_open gives close-on-exec descriptors.
  return util::UniqueFd(::pidfd_open(pid, 0));
}

bool wait_exit(const util::UniqueFd& fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
    if (rc == 0 && left.count() <= 0) return false;
  }
}

Result<void> terminate(const util::UniqueFd& fd, pid_t pid, std::chrono::milliseconds grace) {
  if (::pidfd_send_signal(fd.get(), SIGTERM, nullptr, 0) != 0 && errno != ESRCH)
    return fail(fmt::format("cannot end process {}: {}", pid, util::os_error_text(errno)));
  if (wait_exit(fd, grace)) return {};
  logger().warn("process {} did not exit within {} ms of SIGTERM; killing it", pid, grace.count());
  if (::pidfd_send_signal(fd.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return fail(fmt::format("cannot kill process {}: {}", pid, util::os_error_text(errno)));
  if (!wait_exit(fd, kKillWait)) return fail(fmt::format("process {} did not exit after SIGKILL", pid));
  return {};
}

}  // namespace pelorn::platform::pidfd
