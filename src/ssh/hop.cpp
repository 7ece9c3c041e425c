#include "ssh/hop.hpp"

#include <libssh/ssh2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "ssh/relay.hpp"
#include "util/log.hpp"

namespace pelorn::ssh {

namespace {

const auto log = util::log::get("pelorn::ssh::hop");

struct Hop {
  std::shared_ptr<Connection> conn;
  std::unique_ptr<Channel> channel;
  asio::local::stream_protocol::socket socket;
};

asio::awaitable<void> run_hop(std::shared_ptr<Hop> hop) {
  co_await relay(*hop->conn, hop->channel->get(), hop->socket, ChannelGone::EndsDownOnly);
  log.debug("hop through {}:{} ended", hop->conn->host(), hop->conn->port());
  hop->channel.reset();
}

// libssh words the bastion's refusal of the channel "Channel opening failure: channel 43 error (2)
// Connection refused": its own number for the channel, the reason code and the bastion's own
// description, which OpenSSH takes from its system (strerror for a connect, gai_strerror for a
// name). Said here as what it means for the server behind; nullopt for any other failure.
std::optional<SshError> refusal_in_words(std::string_view error, const std::string& host, std::uint16_t port) {
  constexpr std::string_view kMarker = "Channel opening failure: channel ";
  constexpr std::string_view kReason = " error (";
  const auto at = error.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = error.substr(at + kMarker.size());
  const auto reason_at = rest.find(kReason);
  if (reason_at == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(reason_at + kReason.size());
  int reason = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), reason);
  if (ec != std::errc() || end == rest.data() + rest.size() || *end != ')') return std::nullopt;
  rest.remove_prefix(end - rest.data() + 1);
  const std::string said(rest.starts_with(' ') ? rest.substr(1) : rest);

  std::string cause;
  if (reason == SSH2_OPEN_ADMINISTRATIVELY_PROHIBITED)
    cause = fmt::format("the bastion does not allow connections through it to {}:{}", host, port);
  else if (said == "Connection refused")
    cause = fmt::format("the bastion found port {} of {} closed", port, host);
  else if (said == "Name or service not known" || said == "No address associated with hostname")
    cause = fmt::format("the bastion cannot find the host {}", host);
  else
    cause = fmt::format("the bastion could not connect to {}:{}", host, port);
  if (!said.empty()) cause += " (" + said + ")";
  return SshError::connection_failed(std::move(cause));
}

asio::awaitable<Attempt<util::UniqueFd>> open_hop_on_owner(std::shared_ptr<Connection> bastion, std::string host,
                                                           std::uint16_t port, Clock::time_point deadline) {
  using Out = SshResult<util::UniqueFd>;
  auto opening = open_direct_tcpip(bastion, host, port, deadline);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::nullopt;
  if (!*opened) {
    SshError error = std::move(*opened).error();
    if (auto refused = refusal_in_words(error.detail, host, port)) error = std::move(*refused);
    co_return Out(fail(std::move(error)));
  }
  std::unique_ptr<Channel> channel = std::move(*opened).value();

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    co_return Out(fail(SshError{SshErrorKind::Io, std::error_code(errno, std::system_category()).message()}));
  util::UniqueFd target_end(pair[1]);
  auto hop = std::make_shared<Hop>(Hop{bastion, std::move(channel), asio::local::stream_protocol::socket(bastion->strand())});
  asio::error_code ec;
  hop->socket.assign(asio::local::stream_protocol(), pair[0], ec);
  if (ec) {
    ::close(pair[0]);
    co_return Out(fail(SshError{SshErrorKind::Io, ec.message()}));
  }
  asio::co_spawn(bastion->strand(), run_hop(hop), asio::detached);
  co_return Out(std::move(target_end));
}

}  // namespace

asio::awaitable<Attempt<util::UniqueFd>> open_hop(std::shared_ptr<Connection> bastion, std::string host,
                                                  std::uint16_t port, Clock::time_point deadline) {
  co_return co_await on_owner(bastion, open_hop_on_owner(bastion, std::move(host), port, deadline));
}

}  // namespace pelorn::ssh
