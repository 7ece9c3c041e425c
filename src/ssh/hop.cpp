#include "ssh/hop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <vector>

#include "util/log.hpp"

namespace pelorn::ssh {

namespace {

const auto log = util::log::get("pelorn::ssh::hop");
using namespace asio::experimental::awaitable_operators;
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// The originator the bastion is told about; the hop does not come from a real local port.
constexpr const char* kOriginatorAddress = "127.0.0.1";
constexpr int kOriginatorPort = 0;
constexpr size_t kPumpChunk = 64 * 1024;

struct Hop {
  std::shared_ptr<Connection> conn;
  std::unique_ptr<Channel> channel;
  asio::local::stream_protocol::socket socket;
};

// Target -> bastion channel.
asio::awaitable<void> pump_up(Hop& hop) {
  Connection& conn = *hop.conn;
  ssh_channel ch = hop.channel->get();
  std::vector<char> buffer(kPumpChunk);
  for (;;) {
    auto [ec, n] = co_await hop.socket.async_read_some(asio::buffer(buffer), as_tuple_awaitable);
    if (ec || n == 0) break;
    size_t offset = 0;
    while (offset < n) {
      if (!conn.alive() || conn.channels_released()) co_return;
      int w = ssh_channel_write(ch, buffer.data() + offset, static_cast<uint32_t>(n - offset));
      conn.settle();
      if (w == SSH_ERROR) co_return;
      if (w > 0) offset += static_cast<size_t>(w);
      else co_await conn.activity();
    }
  }
  if (conn.alive() && !conn.channels_released()) {
    ssh_channel_send_eof(ch);
    conn.settle();
  }
}

// Bastion channel -> target.
asio::awaitable<void> pump_down(Hop& hop) {
  Connection& conn = *hop.conn;
  ssh_channel ch = hop.channel->get();
  std::vector<char> buffer(kPumpChunk);
  for (;;) {
    if (!conn.alive() || conn.channels_released()) break;
    int n = ssh_channel_read_nonblocking(ch, buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
    conn.settle();
    if (n > 0) {
      auto [ec, written] = co_await asio::async_write(hop.socket, asio::buffer(buffer.data(), static_cast<size_t>(n)),
                                                      as_tuple_awaitable);
      if (ec) break;
      continue;
    }
    if (n < 0 || ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) break;
    co_await conn.activity();
  }
  asio::error_code ignored;
  hop.socket.shutdown(asio::local::stream_protocol::socket::shutdown_send, ignored);
}

asio::awaitable<void> run_hop(std::shared_ptr<Hop> hop) {
  co_await (pump_up(*hop) && pump_down(*hop));
  if (hop->conn->alive() && !hop->conn->channels_released()) {
    ssh_channel_close(hop->channel->get());
    hop->conn->settle();
  }
  log.debug("hop through {}:{} ended", hop->conn->host(), hop->conn->port());
  hop->channel.reset();
}

asio::awaitable<Attempt<int>> open_hop_on_owner(std::shared_ptr<Connection> bastion, std::string host,
                                                std::uint16_t port, Clock::time_point deadline) {
  using Out = SshResult<int>;
  auto channel_failure = [&] {
    return Out(fail(SshError::channel("Failed to open direct-tcpip channel: " + bastion->last_error())));
  };
  if (!bastion->alive()) co_return channel_failure();
  ssh_channel raw = ssh_channel_new(bastion->session());
  if (!raw) co_return channel_failure();
  auto channel = std::make_unique<Channel>(bastion, raw);
  int rc = co_await bastion->until(
      [&] { return ssh_channel_open_forward(raw, host.c_str(), port, kOriginatorAddress, kOriginatorPort); },
      SSH_AGAIN, deadline);
  if (rc == kDeadlinePassed) co_return std::nullopt;
  if (rc != SSH_OK) co_return channel_failure();

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    co_return Out(fail(SshError{SshErrorKind::Io, std::error_code(errno, std::system_category()).message()}));
  auto hop = std::make_shared<Hop>(Hop{bastion, std::move(channel), asio::local::stream_protocol::socket(bastion->strand())});
  asio::error_code ec;
  hop->socket.assign(asio::local::stream_protocol(), pair[0], ec);
  if (ec) {
    ::close(pair[0]);
    ::close(pair[1]);
    co_return Out(fail(SshError{SshErrorKind::Io, ec.message()}));
  }
  asio::co_spawn(bastion->strand(), run_hop(hop), asio::detached);
  co_return Out(pair[1]);
}

}  // namespace

asio::awaitable<Attempt<int>> open_hop(std::shared_ptr<Connection> bastion, std::string host, std::uint16_t port,
                                       Clock::time_point deadline) {
  co_return co_await on_owner(bastion, open_hop_on_owner(bastion, std::move(host), port, deadline));
}

}  // namespace pelorn::ssh
