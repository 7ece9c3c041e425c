#include "ssh/forward.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "ssh/relay.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace pelorn::ssh {

namespace {

const auto log = util::log::get("pelorn::ssh::forward");
using asio::ip::tcp;

SshError io_error(std::string text) { return SshError{SshErrorKind::Io, std::move(text)}; }

// The outcome of a name lookup; default-constructible, as co_spawn hands results over that way.
struct Lookup {
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};

// The system resolver blocks, so it runs on the blocking pool, never on an I/O thread.
asio::awaitable<Lookup> resolve_blocking(std::string host, std::uint16_t port) {
  Lookup out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    out.error = rc == EAI_SYSTEM ? std::error_code(errno, std::system_category()).message() : gai_strerror(rc);
    co_return out;
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.endpoints.push_back(ep);
  }
  ::freeaddrinfo(found);
  co_return out;
}

asio::awaitable<Lookup> endpoints_for(std::string host, std::uint16_t port) {
  // A literal address needs no resolver; IPv6 ones may come in brackets.
  std::string literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(literal, ec);
  if (!ec) co_return Lookup{{tcp::endpoint(address, port)}, {}};
  auto lookup = asio::co_spawn(util::runtime().blocking(), resolve_blocking(std::move(host), port), asio::use_awaitable);
  co_return co_await std::move(lookup);
}

// No address-reuse option: a port that is in use must refuse the bind.
asio::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  asio::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(kForwardBacklog, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// On the session's owner: the channel, then both directions until they have ended.
asio::awaitable<void> carry_on_owner(std::shared_ptr<Connection> conn, tcp::socket accepted, std::string host,
                                     std::uint16_t port) {
  // The client's socket moves to the connection's own thread, beside the libssh session it feeds.
  asio::error_code ec;
  const tcp::endpoint local = accepted.local_endpoint(ec);
  if (ec) co_return;
  const tcp::socket::native_handle_type fd = accepted.release(ec);
  if (ec) co_return;
  tcp::socket socket(conn->strand());
  socket.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  auto opening = open_direct_tcpip(conn, std::move(host), port, std::nullopt);
  auto opened = co_await std::move(opening);
  // Refused or the connection is gone: the local client sees its connection closed, no data.
  if (!opened || !*opened) co_return;
  std::unique_ptr<Channel> channel = std::move(*opened).value();
  co_await relay(*conn, channel->get(), socket, ChannelGone::EndsBoth);
}

// One accepted connection, independent of its listener from here on.
asio::awaitable<void> carry(SessionRegistry& sessions, tcp::socket socket, std::string session_id, std::string host,
                            std::uint16_t port) {
  std::shared_ptr<Connection> conn;
  if (auto session = sessions.find(session_id)) conn = session->handle;
  if (!conn) co_return;
  auto work = carry_on_owner(conn, std::move(socket), std::move(host), port);
  auto owned = on_owner(conn, std::move(work));
  co_await std::move(owned);
}

}  // namespace

ForwardListener::ForwardListener(SessionRegistry& sessions, Strand strand, std::string session_id,
                                 std::string remote_host, std::uint16_t remote_port)
    : sessions_(sessions),
      strand_(strand),
      acceptor_(strand),
      session_id_(std::move(session_id)),
      remote_host_(std::move(remote_host)),
      remote_port_(remote_port) {}

asio::awaitable<SshResult<std::shared_ptr<ForwardListener>>> ForwardListener::start(
    SessionRegistry& sessions, std::string local_host, std::uint16_t local_port, std::string session_id,
    std::string remote_host, std::uint16_t remote_port) {
  auto resolving = endpoints_for(std::move(local_host), local_port);
  Lookup lookup = co_await std::move(resolving);
  if (!lookup.error.empty()) co_return fail(io_error(std::move(lookup.error)));
  if (lookup.endpoints.empty()) co_return fail(io_error("could not resolve to any address"));

  std::shared_ptr<ForwardListener> forward(new ForwardListener(sessions, asio::make_strand(util::runtime().io()),
                                                               std::move(session_id), std::move(remote_host),
                                                               remote_port));
  asio::error_code last;
  for (const auto& ep : lookup.endpoints) {
    last = listen_on(forward->acceptor_, ep);
    if (!last) break;
  }
  if (last) co_return fail(io_error(last.message()));
  asio::error_code ignored;
  forward->endpoint_ = forward->acceptor_.local_endpoint(ignored);
  asio::co_spawn(forward->strand_, accept_loop(forward), asio::detached);
  co_return forward;
}

asio::awaitable<void> ForwardListener::accept_loop(std::shared_ptr<ForwardListener> self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor_.async_accept(util::runtime().io(),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
    // Closed by stop(), or a failure: either way this forward accepts no more. Its registration
    // stays until it is stopped.
    if (ec) {
      if (ec != asio::error::operation_aborted)
        log.warn("forward on port {} stopped accepting: {}", self->endpoint_.port(), ec.message());
      break;
    }
    asio::co_spawn(util::runtime().io(),
                   carry(self->sessions_, std::move(socket), self->session_id_, self->remote_host_, self->remote_port_),
                   asio::detached);
  }
  asio::error_code ignored;
  self->acceptor_.close(ignored);
}

void ForwardListener::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    asio::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

ForwardRegistry::~ForwardRegistry() {
  for (auto& [id, forward] : forwards_) forward->stop();
}

std::shared_ptr<ForwardListener> ForwardRegistry::put(const std::string& id, std::shared_ptr<ForwardListener> forward) {
  std::lock_guard lock(mu_);
  auto& slot = forwards_[id];
  return std::exchange(slot, std::move(forward));
}

std::shared_ptr<ForwardListener> ForwardRegistry::take(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = forwards_.find(id);
  if (it == forwards_.end()) return nullptr;
  auto forward = std::move(it->second);
  forwards_.erase(it);
  return forward;
}

std::shared_ptr<ForwardListener> ForwardRegistry::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = forwards_.find(id);
  return it == forwards_.end() ? nullptr : it->second;
}

std::map<std::string, std::shared_ptr<ForwardListener>> ForwardRegistry::take_all() {
  std::lock_guard lock(mu_);
  return std::exchange(forwards_, {});
}

size_t ForwardRegistry::size() const {
  std::lock_guard lock(mu_);
  return forwards_.size();
}

}  // namespace pelorn::ssh
