#include "ssh/channel.hpp"

#include <libssh/callbacks.h>

#include <algorithm>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <climits>
#include <random>
#include <thread>

#include "ssh/status.hpp"
#include "util/log.hpp"

namespace pelorn::ssh {

namespace {

const auto log = util::log::get("pelorn::ssh::channel");

// Output goes to the page in data events of up to this much: the reads of one turn fill it before
// it goes. A read hands over what libssh has taken in from the socket so far, and a program that
// writes line by line reaches it in packets of a line or a few; an event per read would make the
// page pay its per-event work (the bridge's dispatch, the listener, the widget's queue) per packet.
constexpr size_t kEventBytes = 64 * 1024;
// While more of the session's output than this waits for the page, or the page holds the session
// back (its terminal is far behind), output is left unread: the channel's window then stops the
// server, and a flood the page cannot keep up with stays out of memory. About one batch ready
// beside the one in flight keeps the page fed; more would only delay the events queued behind it
// (an assistant's answer during a flood).
constexpr size_t kMaxQueuedEventBytes = 1 << 20;
// libssh widens the channel's window after any read that finds it below half its size, without
// counting what it already holds unread: a task reading one piece per turn behind a fast sender
// lets libssh's buffer grow with the whole flood. A turn therefore takes everything buffered; the
// window (about 1.2 MB) bounds that, and this cap only ends a turn the sender keeps refilling.
constexpr size_t kMaxReadPerTurn = 4 << 20;
// How soon a held-back task looks again whether the page has caught up or let go, and one
// gathering output whether the page has taken the session's last event.
constexpr std::chrono::milliseconds kQueuedEventsRecheck{2};
constexpr const char* kTerminalType = "xterm-256color";

int clamp_int(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, INT_MAX)); }

}  // namespace

bool CommandQueue::send(SessionCommand command) {
  const bool input = command.kind == SessionCommand::Kind::Data;
  {
    std::lock_guard lock(mu_);
    if (receiver_closed_ || sender_closed_) return false;
    commands_.push_back(std::move(command));
  }
  if (auto conn = conn_.lock()) {
    asio::post(conn->strand(), [weak = conn_] {
      if (auto c = weak.lock()) c->wake();
    });
  }
  // The scheduler mostly wakes the connection's thread on the sender's own CPU, and the sender
  // (the window's thread, about to answer the page) kept it waiting there some 80 µs per
  // keystroke. Yielding lets it write the key first; with nothing else queued here this returns
  // at once.
  if (input) std::this_thread::yield();
  return true;
}

void CommandQueue::close_sender() {
  {
    std::lock_guard lock(mu_);
    sender_closed_ = true;
  }
  if (auto conn = conn_.lock()) {
    asio::post(conn->strand(), [weak = conn_] {
      if (auto c = weak.lock()) c->wake();
    });
  }
}

std::optional<SessionCommand> CommandQueue::try_receive() {
  std::lock_guard lock(mu_);
  if (commands_.empty()) return std::nullopt;
  SessionCommand c = std::move(commands_.front());
  commands_.pop_front();
  return c;
}

bool CommandQueue::sender_closed() const {
  std::lock_guard lock(mu_);
  return sender_closed_;
}

void CommandQueue::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_closed_ = true;
  commands_.clear();
}

namespace {

// What libssh reported for the shell's channel while processing packets: whether anything came
// since the task last read (a read of an empty channel makes libssh poll the socket, which a busy
// forward on the same connection would otherwise pay for on every turn), and how the channel
// ended, by whichever of its closing messages came first.
struct ShellNews {
  enum class Ending { None, Eof, Closed, Exited };
  bool arrived = true;  // whatever came before the callbacks were in place
  Ending ending = Ending::None;
  int exit_status = 0;

  void record(Ending e, int status = 0) {
    arrived = true;
    if (ending != Ending::None) return;
    ending = e;
    exit_status = status;
  }
};

// Output stays in libssh's buffer, and its window, until the task reads it.
int on_data(ssh_session, ssh_channel, void*, std::uint32_t, int, void* user) {
  static_cast<ShellNews*>(user)->arrived = true;
  return 0;
}
void on_eof(ssh_session, ssh_channel, void* user) {
  static_cast<ShellNews*>(user)->record(ShellNews::Ending::Eof);
}
void on_close(ssh_session, ssh_channel, void* user) {
  static_cast<ShellNews*>(user)->record(ShellNews::Ending::Closed);
}
void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ShellNews*>(user)->record(ShellNews::Ending::Exited, status);
}

asio::awaitable<void> channel_task(std::shared_ptr<Connection> conn, std::unique_ptr<Channel> shell,
                                   std::shared_ptr<CommandQueue> queue, std::shared_ptr<ChannelTaskState> state,
                                   bridge::AppHandle* app, std::string session_id) {
  const std::string data_event = data_event_name(session_id);
  const std::string status_event = status_event_name(session_id);
  ssh_channel ch = shell->get();

  ShellNews news;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &news;
  callbacks.channel_data_function = on_data;
  callbacks.channel_eof_function = on_eof;
  callbacks.channel_close_function = on_close;
  callbacks.channel_exit_status_function = on_exit_status;
  ssh_callbacks_init(&callbacks);
  ssh_set_channel_callbacks(ch, &callbacks);

  // Output read and not yet emitted: a turn's reads fill it, and while the last event of the
  // session still waits for the page it keeps filling across turns (see kEventBytes).
  std::vector<std::uint8_t> buffer(kEventBytes);
  size_t filled = 0;
  std::vector<std::uint8_t> scratch;  // for the stream that is not shown, made when first needed
  const auto hand_over = [&] {
    if (filled > 0) emit_data(*app, data_event, std::span<const std::uint8_t>(buffer.data(), filled));
    filled = 0;
  };
  std::minstd_rand coin(std::random_device{}());

  enum class Step { Busy, Idle, Stop };
  bool held_back = false;
  bool gathering = false;  // output kept back because the page has not taken the last event yet
  asio::steady_timer recheck(conn->strand());
  const std::weak_ptr<Connection> weak_conn = conn;

  // Output first, then the end: everything the shell wrote before its end reaches the page.
  auto output_step = [&]() -> Step {
    held_back = app->event_backlogged(data_event, kMaxQueuedEventBytes);
    if (held_back) return Step::Idle;
    gathering = false;
    // A connection that died wakes the task without any callback: its read finds the end. An end
    // already recorded is acted on once the output before it is read.
    if (news.arrived || news.ending != ShellNews::Ending::None || !conn->alive()) {
      news.arrived = false;
      // Reads one stream until libssh holds nothing more of it; answers the last read's result,
      // or 1 when something was read. The shown stream goes into the event buffer, the other
      // into a scratch one.
      auto drain = [&](int stream, bool show) {
        if (!show && scratch.empty()) scratch.resize(kEventBytes);
        size_t taken = 0;
        int n = 0;
        for (;;) {
          std::uint8_t* into = show ? buffer.data() + filled : scratch.data();
          const size_t room = show ? buffer.size() - filled : scratch.size();
          n = ssh_channel_read_nonblocking(ch, into, static_cast<uint32_t>(room), stream);
          if (n <= 0) break;
          taken += static_cast<size_t>(n);
          if (show) {
            filled += static_cast<size_t>(n);
            if (filled == buffer.size()) hand_over();
          }
          if (taken >= kMaxReadPerTurn) {
            news.arrived = true;  // the rest comes next turn
            break;
          }
        }
        conn->settle();
        return taken > 0 ? 1 : n;
      };
      const int n = drain(0, true);
      // Standard error on its extended stream is not shown (with a pty it arrives on the main one).
      const int n_err = drain(1, false);
      if (n > 0 || n_err > 0) {
        // While the session's last event still waits for the page, what came since joins the next
        // one: a program writing line by line would otherwise make an event of every packet or
        // two, each costing the page its decoding and its listener's call, and arriving no sooner.
        gathering = filled > 0 && app->event_queued(data_event);
        if (!gathering) hand_over();
        return Step::Busy;
      }
      if (news.ending == ShellNews::Ending::Exited) {
        hand_over();
        emit_status(*app, status_event, "exited", "exit code: " + std::to_string(static_cast<std::uint32_t>(news.exit_status)));
        return Step::Stop;
      }
      if (news.ending != ShellNews::Ending::None || n == SSH_ERROR || n == SSH_EOF || !conn->alive() ||
          ssh_channel_is_closed(ch)) {
        hand_over();
        emit_status(*app, status_event, "disconnected", kConnectionClosed);
        return Step::Stop;
      }
    }
    // Nothing new: what was gathered goes once the page has taken the event before it.
    gathering = filled > 0 && app->event_queued(data_event);
    if (!gathering) hand_over();
    return Step::Idle;
  };

  bool stop = false;
  while (!stop) {
    const std::uint64_t wakes = conn->wake_count();
    bool busy = false;
    const bool output_first = coin() & 1;
    for (int turn = 0; turn < 2 && !stop; ++turn) {
      if ((turn == 0) == output_first) {
        Step s = output_step();
        stop = s == Step::Stop;
        busy |= s == Step::Busy;
        continue;
      }
      auto command = queue->try_receive();
      if (!command) {
        if (queue->sender_closed()) stop = true;
        continue;
      }
      busy = true;
      switch (command->kind) {
        case SessionCommand::Kind::Data: {
          const auto& data = command->data;
          conn->note_typing();
          size_t offset = 0;
          // Waits for the server's window; meanwhile no output is read and commands queue up.
          while (offset < data.size() && !stop) {
            const std::uint64_t before_write = conn->wake_count();
            int w = ssh_channel_write(ch, data.data() + offset, static_cast<uint32_t>(data.size() - offset));
            conn->settle();
            if (w == SSH_ERROR || !conn->alive()) {
              stop = true;
            } else if (w > 0) {
              offset += static_cast<size_t>(w);
            } else if (conn->wake_count() == before_write) {
              co_await conn->activity();
            }
          }
          break;
        }
        case SessionCommand::Kind::Resize:
          ssh_channel_change_pty_size(ch, clamp_int(command->cols), clamp_int(command->rows));
          conn->settle();
          break;
        case SessionCommand::Kind::Close:
          stop = true;
          break;
      }
    }
    // Our own reads may have taken in the other stream's data (the standard-error read processes
    // whatever packets are waiting): their wake-up came while nobody waited, so look again.
    if (!stop && !busy && conn->wake_count() == wakes) {
      if (held_back || gathering) {
        recheck.expires_after(kQueuedEventsRecheck);
        recheck.async_wait([weak_conn](asio::error_code ec) {
          if (auto c = weak_conn.lock(); c && !ec) c->wake();
        });
      }
      co_await conn->activity();
    }
  }
  recheck.cancel();

  queue->close_receiver();
  // libssh keeps a channel freed before the server closed it, and would call these then.
  ssh_remove_channel_callbacks(ch, &callbacks);
  if (conn->alive() && !ssh_channel_is_closed(ch)) {
    ssh_channel_send_eof(ch);
    ssh_channel_close(ch);
    conn->settle();
  }
  log.debug("channel task of {} ended", session_id);
  shell.reset();
  state->done = true;
  conn->wake();
}

asio::awaitable<SshResult<std::unique_ptr<Channel>>> open_shell_on_owner(std::shared_ptr<Connection> conn,
                                                                          std::uint32_t cols, std::uint32_t rows) {
  auto failed = [&] { return fail(SshError::channel(conn->failure_text())); };
  auto channel = conn->new_channel();
  if (!channel) co_return failed();
  ssh_channel raw = channel->get();
  if (co_await conn->until([&] { return ssh_channel_open_session(raw); }, SSH_AGAIN) != SSH_OK) co_return failed();
  if (co_await conn->until(
          [&] { return ssh_channel_request_pty_size(raw, kTerminalType, clamp_int(cols), clamp_int(rows)); },
          SSH_AGAIN) != SSH_OK)
    co_return failed();
  if (co_await conn->until([&] { return ssh_channel_request_shell(raw); }, SSH_AGAIN) != SSH_OK) co_return failed();
  co_return std::move(channel);
}

}  // namespace

ChannelLink start_channel_task(std::unique_ptr<Channel> shell, bridge::AppHandle& app, std::string session_id) {
  std::shared_ptr<Connection> conn = shell->connection().shared_from_this();
  ChannelLink link{std::make_shared<CommandQueue>(conn), std::make_shared<ChannelTaskState>()};
  asio::co_spawn(conn->strand(),
                 channel_task(conn, std::move(shell), link.commands, link.task, &app, std::move(session_id)),
                 asio::detached);
  return link;
}

asio::awaitable<SshResult<std::unique_ptr<Channel>>> open_shell(std::shared_ptr<Connection> conn, std::uint32_t cols,
                                                                std::uint32_t rows) {
  co_return co_await on_owner(conn, open_shell_on_owner(conn, cols, rows));
}

}  // namespace pelorn::ssh
