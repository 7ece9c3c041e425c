/*
 * Waits until the engine process itself listens on its port on 127.0.0.1. wait_for_port has
 * try_port connect on the blocking pool, ends on a listener of either kind, then looks for a stop
 * request, an exited engine and the timeout, and otherwise sleeps for backoff_delay before the
 * next try. A connection alone is not success: the listener must belong to the engine's process
 * id.
 */
#include "local_ai/health_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include <fmt/format.h>

#include "local_ai/diagnostics.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/unique_fd.hpp"

namespace pelorn::local_ai {

namespace {

using Clock = std::chrono::steady_clock;

const auto& logger() {
  static const auto log = util::log::get("pelorn::local_ai::health_check");
  return log;
}

constexpr std::chrono::milliseconds kFirstDelay{10};
constexpr unsigned kDoublings = 5;
constexpr std::chrono::milliseconds kLongestDelay{300};
constexpr unsigned kStillWaitingEvery = 10;

// Nobody means try again, and also covers a failed socket call or an unfinished connect; Engine
// and Stranger both end the wait.
enum class Answer { Nobody, Engine, Stranger };

// Only 127.0.0.1: "localhost" may resolve to ::1, where any program can listen. A connect there
// never waits past the deadline (a listener whose queue is full would hold it for minutes).
Answer try_port(std::uint16_t port, pid_t engine, Clock::time_point deadline) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Answer::Nobody;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return Answer::Nobody;
    // Rounded up so that a remaining fraction of a millisecond still waits. A passed deadline
    // gives a negative number, raised to 0 below because poll takes a negative timeout as no
    // limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return Answer::Nobody;
    // A refused connect also makes the socket ready, so SO_ERROR has to tell whether it succeeded.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return Answer::Nobody;
  }
  return platform::holds_loopback_listener(engine, port) ? Answer::Engine : Answer::Stranger;
}

long whole_seconds(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

}  // namespace

std::chrono::milliseconds backoff_delay(unsigned attempt) {
  // Attempts 0 to 4 give 10, 20, 40, 80 and 160 ms; attempt 5 would give 320 and is cut to 300.
  // Capping the exponent also keeps the shift in range however high the attempt number grows.
  return std::min(kFirstDelay * (1u << std::min(attempt, kDoublings)), kLongestDelay);
}

// engine and log_file are references used after suspensions, so the caller has to keep both alive
// until the coroutine ends.
asio::awaitable<Result<void, WaitFailure>> wait_for_port(std::uint16_t port, std::chrono::seconds timeout,
                                                         const platform::ChildProcess& engine,
                                                         const std::filesystem::path& log_file,
                                                         std::function<bool()> stopped) {
  progress(">>> [HEALTH_CHECK] wait_for_port called for port {} with timeout {}s", port, timeout.count());
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const pid_t pid = engine.pid();
  for (unsigned attempt = 0;; ++attempt) {
    const Answer answer = co_await util::on_blocking_pool([=] { return try_port(port, pid, deadline); });
    if (answer == Answer::Engine) {
      progress(">>> [HEALTH_CHECK] Port {} is now listening (attempt {}, elapsed: {}s)", port, attempt,
               whole_seconds(Clock::now() - start));
      logger().info("Port {} is now listening (attempt {})", port, attempt);
      co_return Result<void, WaitFailure>{};
    }
    // Comes before the exit check, so an engine that quit while another program holds the port is
    // reported as a port conflict, not as an exit.
    if (answer == Answer::Stranger)
      co_return fail(WaitFailure{fmt::format("port {} is in use by another program", port), true});
    if (stopped && stopped()) co_return fail(WaitFailure{fmt::format("stopped while waiting for port {}", port)});
    if (auto ended = engine.exit_status())
      co_return fail(WaitFailure{fmt::format("llama-server exited before listening on port {} ({}); see {}", port,
                                             ended->text(), log_file.string())});
    // Checked after the try, so even a timeout of zero gets one. Pauses are not shortened to fit,
    // so the wait can overrun by about one delay.
    if (Clock::now() - start > timeout) {
      progress(">>> [HEALTH_CHECK] Timeout waiting for port {} (waited {} seconds)", port, timeout.count());
      co_return fail(
          WaitFailure{fmt::format("Timeout waiting for port {} to listen (waited {} seconds)", port, timeout.count())});
    }
    const auto delay = backoff_delay(attempt);
    if (attempt % kStillWaitingEvery == 0)
      progress(">>> [HEALTH_CHECK] Still waiting... Attempt {}: Port {} not listening (elapsed: {}s)", attempt, port,
               whole_seconds(Clock::now() - start));
    logger().debug("Port {} not listening yet, waiting {}ms (attempt {})", port, delay.count(), attempt);
    pause.expires_after(delay);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace pelorn::local_ai
