/*
 * Makes and ends SSH connections. connect_session looks the host up on the blocking pool, tries
 * the endpoints in order over TCP and hands the first connected socket to handshake_over. That
 * reads the recorded host key types from the database, creates the Connection and runs the
 * handshake and host-key check through on_owner. One deadline is passed through these steps: once
 * it is found to have passed, the answer is nullopt, while a failure is an SshResult holding the
 * error. disconnect_session ends a connection in stages, each with its own time limit.
 */
#include "ssh/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "ssh/host_keys.hpp"
#include "state/app_state.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace pelorn::ssh {

namespace {

const auto log = util::log::get("pelorn::ssh::session");
using namespace asio::experimental::awaitable_operators;
// Turns an error into part of the result. Under `||` an operand that throws does not win the race,
// so a refused connection would otherwise wait for the timer instead of moving on to the next
// endpoint.
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// Keeps the wording of a library error but changes its kind, so that callers meet ConnectionFailed
// alone.
SshError library_failure(std::string text) { return SshError::connection_failed(SshError::library(std::move(text)).text()); }

struct Resolved {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::string error;  // set when the resolver failed
};

Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  Resolved out;
  asio::error_code ec;
  // An address literal (IPv6 without brackets too) needs no look-up.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    out.endpoints.emplace_back(literal, port);
    return out;
  }
  // The synchronous resolve needs a context to be built on but not a running one, so this one is
  // never run.
  asio::io_context scratch;
  asio::ip::tcp::resolver resolver(scratch);
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  for (const auto& entry : results) out.endpoints.push_back(entry.endpoint());
  if (out.endpoints.empty()) out.error = "could not resolve to any address";
  return out;
}

// Takes the host by value: the coroutine frame then owns it while the body runs on another thread.
asio::awaitable<Resolved> resolve_here(std::string host, std::uint16_t port) { co_return resolve_blocking(host, port); }

// The resolver blocks: it runs on the blocking pool, never on an I/O thread.
asio::awaitable<Resolved> resolve(std::string host, std::uint16_t port) {
  co_return co_await asio::co_spawn(util::runtime().blocking(), resolve_here(std::move(host), port), asio::use_awaitable);
}

// Only reads `key`; the caller still has to free it. When the hash or its text cannot be made, the
// fingerprint is left as HostKey initialises it.
HostKey host_key_of(ssh_key key) {
  HostKey out;
  out.type = ssh_key_type_to_char(ssh_key_type(key));
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  // libssh allocates both the hash and its printed form ("SHA256:" and base64), and each has its
  // own release function.
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == SSH_OK) {
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
    if (text) {
      out.fingerprint = text;
      ssh_string_free_char(text);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  return out;
}

// `recorded`: the key types known for the host, the only ones the handshake offers it.
asio::awaitable<Attempt<void>> handshake_on_owner(std::shared_ptr<Connection> conn, state::AppState* state,
                                                  std::vector<std::string> recorded, Clock::time_point deadline) {
  ssh_session s = conn->session();
  int rc = conn->connect();
  conn->start();
  // SSH_AGAIN means that the non-blocking handshake is still under way. A first call that already
  // settled it skips the wait.
  if (rc == SSH_AGAIN) rc = co_await conn->until([s] { return ssh_connect(s); }, SSH_AGAIN, deadline);
  // Tested before the general failure below, which would otherwise report a timeout as a library
  // error.
  if (rc == kDeadlinePassed) co_return std::nullopt;
  if (rc != SSH_OK) {
    const std::string error = conn->last_error();
    // Only the recorded key types were offered, so a server that has dropped them fails in the
    // negotiation, before there is a key to compare. That case gets a message of its own in place
    // of the library's.
    if (auto changed = recorded_key_types_gone(recorded, error, conn->host(), conn->port())) {
      log.warn("{}:{} no longer offers its recorded host key type", conn->host(), conn->port());
      co_return SshResult<void>(fail(SshError::connection_failed(std::move(*changed))));
    }
    co_return SshResult<void>(fail(library_failure(error)));
  }

  ssh_key raw_key = nullptr;
  if (ssh_get_server_publickey(s, &raw_key) != SSH_OK || !raw_key)
    co_return SshResult<void>(fail(library_failure(conn->last_error())));
  // Takes ownership at once, so the key is freed on every way out.
  SshKeyPtr key(raw_key);
  const HostKey host_key = host_key_of(key.get());
  // The lambda bounds the database lock: it is held for the check alone and released before the
  // logging and the return.
  SshResult<void> verdict = [&] {
    auto lock = state->lock_db();
    return check_host_key(lock.db(), conn->host(), conn->port(), host_key);
  }();
  if (!verdict) log.warn("refused the host key of {}:{}", conn->host(), conn->port());
  co_return verdict;
}

}  // namespace

asio::awaitable<Attempt<std::shared_ptr<Connection>>> handshake_over(state::AppState& state, util::UniqueFd socket,
                                                                     std::string host, std::uint16_t port,
                                                                     Clock::time_point deadline) {
  std::vector<std::string> recorded;
  {
    // The lock must end with this block. handshake_on_owner takes the same non-recursive mutex for
    // the key check, so holding it across the co_await below would block the handshake on its own
    // caller.
    auto lock = state.lock_db();
    auto types = recorded_key_types(lock.db(), host, port);
    if (!types) co_return SshResult<std::shared_ptr<Connection>>(fail(SshError::connection_failed(types.error().text())));
    recorded = std::move(types).value();
  }
  const std::string algorithms = hostkey_algorithms_for(recorded);
  // Nothing we can name is recorded: the handshake offers libssh's defaults and is no check.
  if (algorithms.empty()) recorded.clear();
  auto created = Connection::create(std::move(socket), host, port, algorithms);
  if (!created) co_return SshResult<std::shared_ptr<Connection>>(fail(std::move(created).error()));
  std::shared_ptr<Connection> conn = std::move(created).value();
  // `outcome` has two layers: an empty optional is a passed deadline, and a result inside it is
  // either success or the error to pass on. `state` goes in as a plain pointer and must outlive
  // the handshake.
  auto outcome = co_await on_owner(conn, handshake_on_owner(conn, &state, std::move(recorded), deadline));
  if (!outcome) co_return std::nullopt;
  if (!*outcome) co_return SshResult<std::shared_ptr<Connection>>(fail(std::move(*outcome).error()));
  co_return SshResult<std::shared_ptr<Connection>>(std::move(conn));
}

asio::awaitable<Attempt<std::shared_ptr<Connection>>> connect_session(state::AppState& state, std::string host,
                                                                      std::uint16_t port,
                                                                      Clock::time_point deadline) {
  using Out = SshResult<std::shared_ptr<Connection>>;
  auto executor = co_await asio::this_coro::executor;
  // Set to an absolute time and shared by each wait below, so the steps draw on one budget: with
  // ten seconds to go, a look-up of four and a first endpoint of three leave three for the next.
  asio::steady_timer timer(executor, deadline);

  // Index 0 of the result is the look-up, index 1 the timer.
  auto resolved = co_await (resolve(host, port) || timer.async_wait(as_tuple_awaitable));
  if (resolved.index() == 1) co_return std::nullopt;
  Resolved addresses = std::get<0>(std::move(resolved));
  if (!addresses.error.empty()) co_return Out(fail(library_failure(addresses.error)));

  std::string last_error;
  for (const auto& endpoint : addresses.endpoints) {
    // A fresh socket for each endpoint: async_connect opens it for that endpoint's protocol, and
    // the list may mix IPv4 and IPv6.
    asio::ip::tcp::socket socket(util::runtime().io());
    auto outcome = co_await (socket.async_connect(endpoint, as_tuple_awaitable) || timer.async_wait(as_tuple_awaitable));
    if (outcome.index() == 1) co_return std::nullopt;
    auto [ec] = std::get<0>(outcome);
    if (ec) {
      // Only the latest reason is kept: if the first address refuses and the second is
      // unreachable, the caller reads about the second.
      last_error = ec.message();
      continue;
    }
    // Small writes such as single keystrokes go out without Nagle's delay. The result is ignored,
    // since a failure costs only latency.
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    asio::error_code release_error;
    // release() makes the asio socket give up the descriptor, so that its destructor does not
    // close what UniqueFd now owns.
    util::UniqueFd connected(socket.release(release_error));
    if (release_error) co_return Out(fail(library_failure(release_error.message())));
    // Made apart from the co_await: g++ 12 may destroy a co_await operand's temporaries twice.
    auto handshake = handshake_over(state, std::move(connected), host, port, deadline);
    // The first endpoint to accept TCP decides the attempt: a failed handshake or refused host key
    // is returned, and the remaining addresses are not tried.
    co_return co_await std::move(handshake);
  }
  co_return Out(fail(library_failure(last_error.empty() ? "could not resolve to any address" : last_error)));
}

namespace {

// The order matters: tenants tidy up while the connection still works, then the channel task is
// told to close, and the disconnect comes last. The waits are bounded by 5 s, 2 s and 1 s, about
// eight seconds at worst.
asio::awaitable<void> stop_and_disconnect(std::shared_ptr<Connection> conn, std::optional<ChannelLink> link) {
  co_await conn->wind_down(Clock::now() + kWindDownWait);
  if (link) {
    link->commands->send(SessionCommand::close());
    // A reference into `link`, which lives in this coroutine's frame and so outlasts the wait that
    // reads it.
    const ChannelTaskState& task = *link->task;
    // Captures by reference only: g++ 12 may destroy a co_await operand's temporaries twice.
    std::function<bool()> stopped = [&task] { return task.done; };
    co_await conn->wait_for(stopped, Clock::now() + kChannelTaskStopWait);
    // A task still busy sees its queue closed and ends on its own.
    link->commands->close_sender();
  }
  co_await conn->disconnect(Clock::now() + kChannelsReleaseWait);
}

}  // namespace

asio::awaitable<std::vector<std::string>> disconnect_session(SshSession session) {
  if (session.handle) {
    auto conn = session.handle;
    co_await on_owner(conn, stop_and_disconnect(conn, std::move(session.link)));
  }
  // The references to pooled bastions are not released here; the caller gets the ids back, also
  // when the session had no connection.
  co_return std::move(session.bastion_ids);
}

}  // namespace pelorn::ssh
