#pragma once
// Carries a stream socket over an open channel in both directions until both have ended. An end
// of sending on one side is passed on as such (channel EOF / socket shutdown of its sending
// direction) while the other direction keeps flowing: clients that shut down their writing side
// after a request still get the whole reply. Runs on the connection's owner.
#include <libssh/callbacks.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/connection.hpp"
#include "ssh/session.hpp"

namespace pelorn::ssh {

// Opens a direct-tcpip channel to host:port, naming 127.0.0.1 port 0 as its originator whatever
// the real source: the peer learns nothing about local addresses. On the owner only. nullopt when
// the deadline passed first; a refusal is ChannelError "Failed to open direct-tcpip channel: …".
asio::awaitable<Attempt<std::unique_ptr<Channel>>> open_direct_tcpip(std::shared_ptr<Connection> conn,
                                                                     std::string host, std::uint16_t port,
                                                                     std::optional<Clock::time_point> deadline);

// One read from the socket moves at most this much; libssh splits it into packets itself.
inline constexpr size_t kRelayChunk = 64 * 1024;
// A read from the channel takes everything libssh holds for it (up to the window it grants, about
// 1.25 MB): a buffer emptied in one go is reset, where a partial read leaves libssh to move the
// rest to the front of its buffer as new packets arrive.
inline constexpr size_t kRelayDownChunk = 1536 * 1024;

// While someone types in a session of the connection, a forward's download is held back: the
// relay leaves the channel unread, libssh then grants the server no more window, the server
// pauses once it has sent what was already granted, and the keys' echo no longer queues behind up
// to a window (about 1.25 MB) of download. What libssh holds for the channel is still taken
// whenever it fits in this share per interval (a page, a query's result passes at once), and all
// of it once per interval, so a download keeps moving however long the typing lasts. Every read
// takes all libssh holds: a partial one would let libssh grant window ahead of its own buffer.
inline constexpr size_t kDownloadShareWhileTyping = 256 * 1024;
inline constexpr std::chrono::milliseconds kDownloadIntervalWhileTyping{500};

// What the socket's reading direction does when the channel or its connection goes away without
// an end of sending: a forwarded client may stay silent forever, so its relay ends at once; a
// bastion hop's socket belongs to a target connection that notices on its own and closes it.
enum class ChannelGone { EndsBoth, EndsDownOnly };

namespace detail {

// What a forward's upload may have sent that the server has not yet passed on (as its window
// adjustments show). A client faster than the server otherwise fills the server's receive queue
// with up to a whole window (OpenSSH grants 2 MiB per channel), and the first key typed in a
// session waits behind all of it. Less holds the upload back whenever the server is slow to be
// scheduled: it then finds too little queued to go on while this side waits for its turn.
inline constexpr size_t kUnconsumedTarget = 1024 * 1024;
// While someone types in a session of the connection, less: each key then waits behind about this
// much at the server, at some cost to the upload's speed. It stays above what a server consumes
// before it adjusts the window (OpenSSH: three packets of 32 KiB), or the upload would stall.
inline constexpr size_t kUnconsumedWhileTyping = 128 * 1024;
// A server that adjusts its window only after more than that is consumed would never answer:
// when no adjustment came for this long the allowance grows past what is outstanding instead.
inline constexpr std::chrono::milliseconds kConsumeWait{5};

// The least a forward's upload sends once it may: slivers would cost a packet each.
inline constexpr size_t kMinPiece = 16 * 1024;

// Waits until fewer than the allowed bytes sent on `ch` are unconsumed by the server (the smaller
// share while someone types, unless the server was seen to adjust late); answers how many more
// may be sent now.
inline asio::awaitable<size_t> wait_consumed(Connection& conn, ssh_channel ch, std::uint32_t initial_window,
                                             size_t& allowance) {
  auto outstanding = [&]() -> size_t {
    const std::uint32_t left = ssh_channel_window_size(ch);
    return left >= initial_window ? 0 : initial_window - left;
  };
  auto limit = [&] {
    return allowance == kUnconsumedTarget && conn.typed_recently() ? kUnconsumedWhileTyping : allowance;
  };
  auto room = [&] { return outstanding() + kMinPiece <= limit(); };
  std::function<int()> step = [&] { return room() ? SSH_OK : SSH_AGAIN; };
  while (!room()) {
    const size_t before = outstanding();
    const int rc = co_await conn.until(step, SSH_AGAIN, Clock::now() + kConsumeWait);
    if (rc != kDeadlinePassed) break;
    // Adjusting, only not yet down to the limit: typing that began with the larger share
    // outstanding waits until the server has taken it.
    if (outstanding() < before) continue;
    allowance = std::max(allowance, outstanding() + kRelayChunk);
  }
  const size_t sent = outstanding(), allowed = limit();
  co_return sent + kMinPiece <= allowed ? allowed - sent : kRelayChunk;
}

// Socket -> channel, waiting for the peer's window when it is full.
template <class Socket>
asio::awaitable<void> relay_up(Connection& conn, ssh_channel ch, Socket& socket, ChannelGone gone) {
  std::vector<char> buffer(kRelayChunk);
  // Nothing is sent yet: the window now is all the server granted.
  const std::uint32_t initial_window = ssh_channel_window_size(ch);
  size_t allowance = kUnconsumedTarget;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    size_t offset = 0;
    while (offset < n) {
      size_t piece = n - offset;
      // While someone types, a forward fills the connection only as fast as it drains, so the
      // keystrokes find little queued ahead of them. Otherwise the kernel may queue what the
      // socket takes: a server that comes back to read after waiting for a CPU then finds it
      // there, rather than waiting again for this thread to run. A hop carries a whole target
      // connection, keystrokes included, and must keep reading its socket to see it end; it is not
      // held back.
      if (gone == ChannelGone::EndsBoth) {
        if (conn.typed_recently()) co_await conn.bulk_room();
        piece = std::min(piece, co_await wait_consumed(conn, ch, initial_window, allowance));
      }
      if (!conn.alive()) co_return;
      int w = ssh_channel_write(ch, buffer.data() + offset, static_cast<std::uint32_t>(piece));
      conn.settle();
      if (w == SSH_ERROR) co_return;
      if (w > 0)
        offset += static_cast<size_t>(w);
      else
        co_await conn.activity();
    }
  }
  if (conn.alive() && !ssh_channel_is_closed(ch)) {
    ssh_channel_send_eof(ch);
    conn.settle();
  }
}

// Set by libssh's channel callbacks whenever something arrives for the channel: the relay reads
// only then, and is woken only then (or when the connection ends). A read of an empty channel
// would make libssh poll the socket itself, once per relay each time the connection takes in
// packets for any of them.
struct ArrivalFlag {
  bool pending = true;  // whatever came before the callbacks were in place
  // The socket, while the relay waits with nothing of its own unwritten: data arriving then goes
  // from libssh's buffer straight to it, as far as it takes it at once, saving a copy and a turn.
  int direct_fd = -1;
  // The connection whose typing holds this download back (none for a hop): while someone types,
  // everything goes through the relay's reads.
  const Connection* typed_on = nullptr;
  Signal news;
  ssh_channel_callbacks_struct callbacks{};

  void arrived() {
    pending = true;
    news.raise();
  }

  explicit ArrivalFlag(Connection& conn) : news(conn) {
    callbacks.userdata = this;
    // What is not sent at once stays in libssh's buffer, and its window, until the relay reads.
    callbacks.channel_data_function = [](ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr,
                                         void* self_ptr) -> int {
      auto* self = static_cast<ArrivalFlag*>(self_ptr);
      if (is_stderr) return 0;
      ssize_t sent = 0;
      if (self->direct_fd >= 0 && len > 0 && !(self->typed_on && self->typed_on->typed_recently())) {
        sent = ::send(self->direct_fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(len)) return static_cast<int>(sent);
        // The rest keeps its order behind the relay's own writes from now on.
        self->direct_fd = -1;
      }
      self->arrived();
      return sent > 0 ? static_cast<int>(sent) : 0;
    };
    callbacks.channel_eof_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<ArrivalFlag*>(self)->arrived();
    };
    callbacks.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<ArrivalFlag*>(self)->arrived();
    };
    ssh_callbacks_init(&callbacks);
  }
};

// Channel -> socket. Data buffered before the channel's end is delivered first.
template <class Socket>
asio::awaitable<void> relay_down(Connection& conn, ssh_channel ch, Socket& socket, ChannelGone gone) {
  // Left uninitialised: only the part a read fills is ever touched.
  auto buffer = std::make_unique_for_overwrite<char[]>(kRelayDownChunk);
  ArrivalFlag arrival(conn);
  // A hop carries a whole target connection, its keystrokes included: it is never held back.
  const bool holdable = gone == ChannelGone::EndsBoth;
  if (holdable) arrival.typed_on = &conn;
  ssh_set_channel_callbacks(ch, &arrival.callbacks);
  // When the relay last took everything whatever its size, and what is left of the share since.
  Clock::time_point last_whole{};
  size_t share_left = kDownloadShareWhileTyping;
  asio::steady_timer resume(conn.strand());
  bool peer_eof = false;
  for (;;) {
    if (!conn.alive()) break;
    // The end may have come with the data just read, which reset the flag.
    if (!arrival.pending && !ssh_channel_is_eof(ch) && !ssh_channel_is_closed(ch)) {
      arrival.direct_fd = socket.native_handle();
      co_await arrival.news.wait();
      arrival.direct_fd = -1;
      continue;
    }
    bool within_share = false;
    if (holdable && conn.typed_recently()) {
      const int held = ssh_channel_poll(ch, 0);
      conn.settle();
      const auto next_whole = last_whole + kDownloadIntervalWhileTyping;
      // Nothing held (or the channel's end): the read below finds out which.
      within_share = held <= 0 || static_cast<size_t>(held) <= share_left;
      if (!within_share && Clock::now() < next_whole) {
        // Woken when the interval or the typing ends (or by the connection's end).
        const auto until = std::min(next_whole, conn.typing_ends());
        if (resume.expiry() != until) {
          resume.expires_at(until);
          // A wait that already completed still runs its handler after this relay has ended.
          resume.async_wait([weak = conn.weak_from_this()](asio::error_code ec) {
            if (auto c = weak.lock(); c && !ec) c->wake();
          });
        }
        co_await conn.activity();
        continue;
      }
    }
    arrival.pending = false;
    int n = ssh_channel_read_nonblocking(ch, buffer.get(), static_cast<std::uint32_t>(kRelayDownChunk), 0);
    conn.settle();
    if (n > 0) {
      if (within_share) {
        share_left -= std::min(share_left, static_cast<size_t>(n));
      } else {
        last_whole = Clock::now();
        share_left = kDownloadShareWhileTyping;
      }
      // A full buffer may have left more behind.
      if (static_cast<size_t>(n) == kRelayDownChunk) arrival.pending = true;
      auto [ec, written] = co_await asio::async_write(socket, asio::buffer(buffer.get(), static_cast<size_t>(n)),
                                                      asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      continue;
    }
    if (n == 0 && !ssh_channel_is_eof(ch) && !ssh_channel_is_closed(ch)) continue;
    // A closed channel takes nothing more either: only an EOF on an open one is a half-close.
    peer_eof = ssh_channel_is_eof(ch) && !ssh_channel_is_closed(ch);
    break;
  }
  // libssh keeps a channel freed before the server closed it, and would call these then.
  ssh_remove_channel_callbacks(ch, &arrival.callbacks);
  asio::error_code ignored;
  if (!peer_eof && gone == ChannelGone::EndsBoth) {
    // Nothing more can go up either, so the other direction must not wait for a client that may
    // never send again: a pending read ends at once.
    socket.shutdown(Socket::shutdown_both, ignored);
  } else {
    socket.shutdown(Socket::shutdown_send, ignored);
  }
}

}  // namespace detail

// Ends with both directions; closes the channel (when its connection still stands) but leaves
// the socket to its owner.
template <class Socket>
asio::awaitable<void> relay(Connection& conn, ssh_channel ch, Socket& socket, ChannelGone gone) {
  using namespace asio::experimental::awaitable_operators;
  // A direction waiting on the client (a read from one that sends nothing, a write to one that
  // takes nothing) would hold the channel, and with it the connection's disconnect, for as long as
  // the client pleases: the client's connection ends with the SSH connection.
  std::optional<Connection::EndWatch> end;
  if (gone == ChannelGone::EndsBoth)
    end.emplace(conn, [&socket] {
      asio::error_code ignored;
      socket.shutdown(Socket::shutdown_both, ignored);
    });
  co_await (detail::relay_up(conn, ch, socket, gone) && detail::relay_down(conn, ch, socket, gone));
  if (conn.alive() && !ssh_channel_is_closed(ch)) {
    ssh_channel_close(ch);
    conn.settle();
  }
}

}  // namespace pelorn::ssh
