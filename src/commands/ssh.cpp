#include "commands/ssh.hpp"

#include "commands/page.hpp"
#include "sftp/session.hpp"
#include "ssh/auth.hpp"
#include "ssh/bastion.hpp"
#include "ssh/channel.hpp"
#include "ssh/registry.hpp"
#include "ssh/server_target.hpp"
#include "ssh/session.hpp"
#include "ssh/status.hpp"
#include "state/app_state.hpp"
#include "storage/connect_texts.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace pelorn::commands {

namespace {

using ssh::Clock;
using ssh::SshError;
using ssh::SshErrorKind;

constexpr std::string_view kPageGone = "the page that asked for the session is gone";

// What is held for a session's events waits for the page's first listener, and the page learns the
// session's id only from its connect's answer and lets it go with its disconnect: once the connect
// failed, or the session was ended, nobody can come for it any more.
void drop_held_events(bridge::AppHandle& app, std::string_view session_id) {
  app.drop_held(ssh::data_event_name(session_id));
  app.drop_held(ssh::status_event_name(session_id));
}

// Until the connect answers with its session, every way out of it lets go of what was held.
class HeldUntilAnswered {
 public:
  HeldUntilAnswered(bridge::AppHandle& app, std::string_view session_id) : app_(app), session_id_(session_id) {}
  HeldUntilAnswered(const HeldUntilAnswered&) = delete;
  HeldUntilAnswered& operator=(const HeldUntilAnswered&) = delete;
  ~HeldUntilAnswered() {
    if (!answered_) drop_held_events(app_, session_id_);
  }
  void answered() { answered_ = true; }

 private:
  bridge::AppHandle& app_;
  std::string_view session_id_;
  bool answered_ = false;
};

}  // namespace

asio::awaitable<Result<std::string>> ssh_connect(bridge::CommandContext& ctx, std::uint64_t page,
                                                 std::string server_id, std::uint32_t cols, std::uint32_t rows) {
  state::AppState& state = ctx.state;
  bridge::AppHandle& app = ctx.app;
  const std::string session_id = util::random_uuid();
  const std::string status_event = ssh::status_event_name(session_id);
  HeldUntilAnswered held(app, session_id);

  auto row = [&] {
    auto lock = state.lock_db();
    return ssh::load_server_target(lock.db(), server_id);
  }();
  if (!row) co_return fail(row.error().text());
  const ssh::ServerTarget& target = *row;

  ssh::emit_status(app, status_event, "connecting", "connecting...");
  // Behind a bastion a failure names its hop. Those at the bastion and on the way through it are
  // named where they happen (ssh/bastion); these are the target's own.
  auto named = [&](const SshError& e) { return target.proxy_id ? SshError::at_target(e) : e; };
  auto reported = [&](const SshError& e) { return ssh::emit_status_error(app, status_event, named(e)); };
  auto failed = [&](const SshError& e) { return fail(reported(e)); };
  auto port = ssh::tcp_port(target);
  if (!port) co_return failed(port.error());
  if (auto texts = ssh::check_connect_texts(target); !texts) co_return failed(texts.error());
  // A saved secret that is gone stops the attempt before anything reaches the server.
  auto secrets = co_await ssh::read_login_secrets(state, target);
  if (!secrets) co_return failed(secrets.error());

  ssh::SshSession session;
  if (!target.proxy_id) {
    auto attempt = co_await ssh::connect_session(state, target.host, *port, Clock::now() + ssh::kConnectTimeout);
    if (!attempt) co_return failed(SshError::connection_failed("connection timed out (10s)"));
    if (!*attempt) co_return failed(attempt->error());
    session.handle = std::move(*attempt).value();
  } else {
    ssh::emit_status(app, status_event, "connecting", "connecting to bastion...");
    auto bastion = co_await ssh::acquire_bastion(state, app, status_event, *target.proxy_id);
    if (!bastion) co_return fail(std::move(bastion).error());
    session.bastion_ids = {*target.proxy_id};
    session.bastion = *bastion;
    auto through = co_await ssh::connect_through_bastion(state, app, status_event, session.bastion, target.host, *port);
    if (!through) {
      co_await ssh::release_bastions(state, session.bastion_ids, session.bastion);
      co_return fail(std::move(through).error());
    }
    session.handle = std::move(through).value();
  }

  // From here a failure gives the bastion reference back before it answers.
  std::optional<std::string> failure;
  if (target.uses_key() && !target.key_path) {
    failure = named(SshError::key_file("no key path configured")).text();
  } else if (auto auth = co_await ssh::authenticate_stored(session.handle, target, std::move(secrets).value());
             !auth) {
    failure = reported(auth.error());
  } else if (auto shell = co_await ssh::open_shell(session.handle, cols, rows); !shell) {
    failure = reported(shell.error());
  } else {
    session.link = ssh::start_channel_task(std::move(shell).value(), app, session_id);
  }
  if (failure) {
    session.handle.reset();
    co_await ssh::release_bastions(state, session.bastion_ids, session.bastion);
    co_return fail(std::move(*failure));
  }

  state.sessions().insert(session_id, std::make_shared<ssh::SshSession>(std::move(session)));
  // The page that asked may have gone while the connection was made (its web process ended): the
  // page's sessions were ended then, and this one, which nobody can reach either, ends now.
  if (state.page_generation() != page) {
    if (auto unreachable = state.sessions().take(session_id))
      co_await end_unreachable_session(state, app, session_id, nullptr, std::move(unreachable));
    co_return fail(std::string(kPageGone));
  }
  ssh::emit_status(app, status_event, "connected", target.username + "@" + target.host + ":" + std::to_string(target.port));
  {
    const std::string now = util::now_text();
    auto lock = state.lock_db();
    (void)lock.db().execute("UPDATE servers SET last_connected = ?1, updated_at = ?1 WHERE id = ?2", {now, server_id});
  }
  held.answered();
  co_return session_id;
}

asio::awaitable<Result<std::string>> ssh_test(bridge::CommandContext& ctx, std::string host, std::uint32_t port,
                                              std::string username, std::string auth_type,
                                              std::optional<std::string> password,
                                              std::optional<std::string> key_path,
                                              std::optional<std::string> passphrase) {
  auto tcp = ssh::tcp_port(port);
  if (!tcp) co_return fail(tcp.error().text());
  // Before anything is resolved or sent: what follows a NUL would not be what is tested.
  if (auto why = storage::connect_text_refusal("the", host, username, auth_type == "key" ? key_path : std::nullopt))
    co_return fail(SshError::connection_failed(std::move(*why)).text());
  auto attempt = co_await ssh::connect_session(ctx.state, host, *tcp, Clock::now() + ssh::kConnectTimeout);
  if (!attempt) co_return fail("connection timed out (10s)");
  if (!*attempt) co_return fail(attempt->error().text());
  std::shared_ptr<ssh::Connection> conn = std::move(*attempt).value();

  ssh::SshResult<void> auth = {};
  if (auth_type == "key") {
    if (!key_path) co_return fail("no key path");
    auth = co_await ssh::authenticate_key_file(conn, username, std::move(*key_path), std::move(passphrase));
  } else {
    auth = co_await ssh::authenticate_password(conn, username, password.value_or(""));
  }
  // A refused attempt only drops the connection.
  if (!auth) co_return fail(auth.error().text());
  ssh::SshSession session;
  session.handle = std::move(conn);
  co_await ssh::disconnect_session(std::move(session));
  co_return std::string("ok");
}

asio::awaitable<void> end_session(state::AppState& state, std::shared_ptr<sftp::SftpSession> sftp,
                                  std::shared_ptr<ssh::SshSession> session) {
  if (sftp) {
    auto closing = sftp::release_sftp_session(std::move(sftp), sftp::Clock::now() + sftp::kDisconnectCloseWait);
    (void)co_await std::move(closing);
  }
  if (!session) co_return;
  // A copy: a concurrent write may still be reading the registered record.
  ssh::SshSession ending = *session;
  session.reset();
  auto bastion = ending.bastion;
  auto ids = co_await ssh::disconnect_session(std::move(ending));
  co_await ssh::release_bastions(state, std::move(ids), std::move(bastion));
}

asio::awaitable<void> end_unreachable_session(state::AppState& state, bridge::AppHandle& app, std::string session_id,
                                              std::shared_ptr<sftp::SftpSession> sftp,
                                              std::shared_ptr<ssh::SshSession> session) {
  co_await end_session(state, std::move(sftp), std::move(session));
  drop_held_events(app, session_id);
}

asio::awaitable<Result<void, SshError>> ssh_disconnect(bridge::CommandContext& ctx, std::string session_id) {
  // The SSH session is taken before its SFTP client: an sftp_open that registers a client after
  // that finds the session gone and ends its client itself, where the disconnect would have missed
  // it and waited on its channel. The client still ends first, also for an unknown session id,
  // while its channel has a connection to close on.
  auto taken = ctx.state.sessions().take(session_id);
  auto client = ctx.state.sftp_sessions().take(session_id);
  const bool known = taken != nullptr;
  co_await end_session(ctx.state, std::move(client), std::move(taken));
  // Its channel task has ended (or been told to): a page that never listened, its tab closed while
  // it connected, leaves nothing behind.
  drop_held_events(ctx.app, session_id);
  if (!known) co_return fail(SshError{SshErrorKind::SessionNotFound, session_id});
  co_return Result<void, SshError>{};
}

namespace {

Result<void, SshError> send_command(bridge::CommandContext& ctx, const std::string& session_id,
                                    ssh::SessionCommand command) {
  auto session = ctx.state.sessions().find(session_id);
  if (!session) return fail(SshError{SshErrorKind::SessionNotFound, session_id});
  if (!session->link || !session->link->commands->send(std::move(command)))
    return fail(SshError{SshErrorKind::AlreadyDisconnected, {}});
  return {};
}

}  // namespace

Result<void, SshError> ssh_write(bridge::CommandContext& ctx, std::string session_id, std::vector<std::uint8_t> data) {
  return send_command(ctx, session_id, ssh::SessionCommand::bytes(std::move(data)));
}

Result<void, SshError> ssh_resize(bridge::CommandContext& ctx, std::string session_id, std::uint32_t cols,
                                  std::uint32_t rows) {
  return send_command(ctx, session_id, ssh::SessionCommand::resize(cols, rows));
}

namespace {

// Input and size changes are queued for their session's channel task right where the
// dispatcher hands them over, in the order the page sent them: a hop through the runtime first
// would only add a thread wake-up to every keystroke's way to the server, and separate tasks there
// could overtake each other. Queueing never waits, so this is as quick as a synchronous command.
template <class Fn, class... Keys>
bridge::Command ordered_command(std::string name, Fn handler, Keys... keys) {
  using Sig = bridge::detail::Signature<Fn>;
  static_assert(Sig::kArity == sizeof...(Keys), "one key per sent argument");
  bridge::Command c{std::move(name), bridge::Mode::Async, {std::string(keys)...}, {}};
  c.run = [handler, name = c.name, keys = c.keys](bridge::CommandContext ctx, bridge::JValue args,
                                                  bridge::Reply reply) {
    auto decoded = bridge::detail::decode_args<typename Sig::Args>(args, name, keys,
                                                                   std::make_index_sequence<Sig::kArity>{});
    if (!decoded) return reply(bridge::Answer::failure(std::move(decoded).error()));
    bridge::Answer answer = bridge::Answer::failure("");
    try {
      answer = bridge::detail::to_answer(
          std::apply([&](auto&&... a) { return handler(ctx, std::move(a)...); }, std::move(decoded).value()));
    } catch (...) {
      answer = bridge::Answer::failure(bridge::detail::exception_text(std::current_exception()));
    }
    reply(std::move(answer));
  };
  return c;
}

}  // namespace

void register_ssh_commands(bridge::CommandTable& table) {
  table.add(bridge::async_command_noting("ssh_connect", &page_of_call, &ssh_connect, "serverId", "cols", "rows"));
  table.add(bridge::async_command("ssh_test", &ssh_test, "host", "port", "username", "authType", "password",
                                  "keyPath", "passphrase"));
  table.add(bridge::async_command("ssh_disconnect", &ssh_disconnect, "sessionId"));
  table.add(ordered_command("ssh_write", &ssh_write, "sessionId", "data"));
  table.add(ordered_command("ssh_resize", &ssh_resize, "sessionId", "cols", "rows"));
}

}  // namespace pelorn::commands
