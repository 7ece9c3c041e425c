#include "ssh/bastion.hpp"

#include <cstdio>

#include "ssh/hop.hpp"
#include "ssh/registry.hpp"
#include "ssh/server_target.hpp"
#include "ssh/session.hpp"
#include "ssh/status.hpp"
#include "state/app_state.hpp"
#include "util/log.hpp"

namespace pelorn::ssh {

namespace {

const auto log = util::log::get("pelorn::ssh::bastion");

// The pool's diagnostics go to standard error as plain lines, apart from the log.
template <class... A>
void proxy_line(fmt::format_string<A...> f, A&&... args) {
  std::string line = ">>> [PROXY] " + fmt::format(f, std::forward<A>(args)...) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> acquire_bastion(state::AppState& state, bridge::AppHandle& app,
                                                                   std::string status_event, std::string bastion_id) {
  auto failed = [&](const SshError& e) { return fail(emit_status_error(app, status_event, e)); };
  auto row = [&] {
    auto lock = state.lock_db();
    return load_server_target(lock.db(), bastion_id);
  }();
  if (!row)
    co_return failed(SshError{SshErrorKind::ServerNotFound, "Failed to load bastion server: " + row.error().text()});

  BastionPool& pool = state.bastion_pool();
  auto guard = co_await pool.mutex().lock();
  auto& entries = pool.entries();
  if (auto it = entries.find(bastion_id); it != entries.end()) {
    if (it->second.bastion_session->alive()) {
      ++it->second.ref_count;
      proxy_line("Reusing bastion connection: {} (ref_count: {})", bastion_id, it->second.ref_count);
      co_return it->second.bastion_session;
    }
    // A dead connection would fail every later connect through it; sessions that still hold it
    // give their references back to nothing.
    log.info("evicting the dead pooled connection to bastion {}", bastion_id);
    entries.erase(it);
  }

  // The bastion's own failures read as a direct login's would, behind one "Bastion: ".
  auto at_bastion = [&](const SshError& e) { return failed(SshError::at_bastion(e)); };
  auto port = tcp_port(*row);
  if (!port) co_return at_bastion(port.error());
  if (auto texts = check_connect_texts(*row); !texts) co_return at_bastion(texts.error());
  auto secrets = co_await read_login_secrets(state, *row);
  // Nothing was tried yet: a secret that is gone is not a failed login.
  if (!secrets) co_return at_bastion(secrets.error());
  auto attempt = co_await connect_session(state, row->host, *port, Clock::now() + kConnectTimeout);
  if (!attempt) co_return at_bastion(SshError::connection_failed("connection timed out (10s)"));
  if (!*attempt) co_return at_bastion(attempt->error());
  std::shared_ptr<Connection> conn = std::move(*attempt).value();

  // As on a direct login: no login is tried without a key, and a key file that cannot be used says
  // so in its own words.
  if (row->uses_key() && !row->key_path)
    co_return failed(SshError{SshErrorKind::AtBastion, "no key path configured"});
  auto auth = co_await authenticate_stored(conn, *row, std::move(secrets).value());
  if (!auth) co_return at_bastion(auth.error());

  entries[bastion_id] = PooledBastion{conn, 1};
  proxy_line("New bastion connection established: {}", bastion_id);
  co_return conn;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> connect_through_bastion(state::AppState& state,
                                                                           bridge::AppHandle& app,
                                                                           std::string status_event,
                                                                           std::shared_ptr<Connection> bastion,
                                                                           std::string host, std::uint16_t port) {
  // The target's failures read as a direct login's would, behind one "Target: ". A hop that fails
  // because the bastion's connection ended meanwhile is the bastion's failure, whatever libssh said
  // last (that may be an earlier refusal).
  auto failed = [&](const SshError& e) {
    const SshError closed = SshError::connection_failed(std::string(kConnectionClosed));
    return fail(emit_status_error(app, status_event,
                                  bastion->alive() ? SshError::at_target(e) : SshError::at_bastion(closed)));
  };
  emit_status(app, status_event, "connecting", "connecting via bastion to target...");
  // One limit over the channel to the target and the handshake through it.
  const auto deadline = Clock::now() + kConnectTimeout;
  const auto timed_out = SshError::connection_failed("connection timed out (10s)");
  auto hop = co_await open_hop(bastion, host, port, deadline);
  if (!hop) co_return failed(timed_out);
  if (!*hop) co_return failed(hop->error());
  // Made apart from the co_await: g++ 12 may destroy a co_await operand's temporaries twice.
  auto handshake = handshake_over(state, std::move(*hop).value(), host, port, deadline);
  auto attempt = co_await std::move(handshake);
  if (!attempt) co_return failed(timed_out);
  if (!*attempt) co_return failed(attempt->error());
  co_return std::move(*attempt).value();
}

asio::awaitable<void> release_bastions(state::AppState& state, std::vector<std::string> ids,
                                       std::shared_ptr<Connection> bastion) {
  if (ids.empty()) co_return;
  BastionPool& pool = state.bastion_pool();
  auto guard = co_await pool.mutex().lock();
  auto& entries = pool.entries();
  for (const auto& id : ids) {
    auto it = entries.find(id);
    if (it == entries.end() || (bastion && it->second.bastion_session != bastion)) continue;
    if (it->second.ref_count > 0) --it->second.ref_count;
    proxy_line("Decremented ref_count for {}: {}", id, it->second.ref_count);
    if (it->second.ref_count == 0) {
      entries.erase(it);
      proxy_line("Removed bastion connection: {} (ref_count = 0)", id);
    }
  }
}

}  // namespace pelorn::ssh
