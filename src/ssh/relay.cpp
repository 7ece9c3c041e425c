/*
 * Starts a forwarding channel and repeats libssh's open call until it settles, ending in an owned
 * channel, an error or a passed deadline.
 */
#include "ssh/relay.hpp"

#include <functional>

namespace pelorn::ssh {

namespace {
constexpr const char* kOriginatorAddress = "127.0.0.1";
constexpr int kOriginatorPort = 0;
}  // namespace

asio::awaitable<Attempt<std::unique_ptr<Channel>>> open_direct_tcpip(std::shared_ptr<Connection> conn,
                                                                     std::string host, std::uint16_t port,
                                                                     std::optional<Clock::time_point> deadline) {
  using Out = SshResult<std::unique_ptr<Channel>>;
  // A lambda, so the connection's failure text is read when a step has failed, not before.
  auto refused = [&] {
    return Out(fail(SshError::channel("Failed to open direct-tcpip channel: " + conn->failure_text())));
  };
  auto channel = conn->new_channel();
  if (!channel) co_return refused();
  ssh_channel raw = channel->get();
  // Named: g++ 12 may destroy a temporary inside a co_await expression twice.
  std::function<int()> step = [&] {
    // Runs again while libssh answers SSH_AGAIN; `host` is the coroutine's own copy, so its text
    // outlives every suspension.
    return ssh_channel_open_forward(raw, host.c_str(), port, kOriginatorAddress, kOriginatorPort);
  };
  const int rc = co_await conn->until(step, SSH_AGAIN, deadline);
  // `channel` still owns the unfinished channel, so leaving here lets go of it.
  if (rc == kDeadlinePassed) co_return std::nullopt;
  if (rc != SSH_OK) co_return refused();
  co_return Out(std::move(channel));
}

}  // namespace pelorn::ssh
