#pragma once
// One SSH connection and its owner. Every libssh call for the session, its channels included,
// runs on the connection's strand; other code reaches it by spawning a coroutine there
// (`co_await on_owner(conn, work())`). The strand runs on a thread of the connection's own, as do
// the sockets its channels carry (forwarded clients, a bastion hop): a stream through a forward
// then moves between its socket, libssh and the peer without waking another thread per chunk.
// libssh runs non-blocking: a call that answers SSH_AGAIN is retried after the connection reports
// activity, which the owner's pump raises whenever the socket delivered packets or another
// caller's libssh call processed some.
//
// Lifetimes. The owner thread and its io_context live as long as anything can still resume on
// the strand: every copy of the strand (the connection's own, its timers' and sockets', those of
// coroutines spawned onto it and of Asio's handlers on their way back to it) counts as work of
// the context, so the thread runs until the last copy is gone and only then destroys the context
// (util::start_owner_thread). Nothing needs to know whether the connection itself still exists.
//
// Channels. libssh frees every channel of the session in its disconnect, whoever still holds one
// and wherever its user is suspended: an open waiting for the server's answer, a forward's relay,
// the SFTP stream. So a libssh channel is held only through a Channel, and disconnect() first
// closes the connection for everyone (until() gives up before its next step, waits return, relays
// end their clients) and sends the request only once the last Channel has gone. A user therefore
// never finds its handle freed; it finds the connection closed (alive() false) after a wait.
//
// The socket. One object owns it at a time: the caller's util::UniqueFd, then the connection.
// libssh uses it, and in 0.10 closes a socket given with SSH_OPTIONS_FD itself once ssh_connect
// has taken it (on a transport error and in ssh_free), but leaves it open before ssh_connect and
// after ssh_disconnect. The connection stays its owner throughout and, once the session is freed,
// closes it only if libssh has not (see ~Connection). Readiness waits, ioctl and shutdown go to a
// duplicate of our own, so a number libssh closed is never used again here.
#include <libssh/libssh.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/error.hpp"
#include "util/runtime.hpp"
#include "util/unique_fd.hpp"

namespace pelorn::ssh {

struct SshSessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
using SshSessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SshSessionFree>;
struct SshChannelFree {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using SshChannelPtr = std::unique_ptr<std::remove_pointer_t<ssh_channel>, SshChannelFree>;
struct SshKeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SshKeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

using Clock = std::chrono::steady_clock;
using Strand = util::OwnerStrand;

// Nothing received for this long makes the owner send a keepalive request.
inline constexpr std::chrono::seconds kKeepaliveInterval{30};
// A peer that left this many keepalive requests in a row unanswered is taken for dead.
inline constexpr int kKeepaliveMaxUnanswered = 3;

// How long after a session's last input someone counts as typing (gaps between keys included).
inline constexpr std::chrono::seconds kTypingSpell{1};

// What `until` answers when its deadline passed first.
inline constexpr int kDeadlinePassed = INT_MIN;

// libssh's process-wide set-up, done once before the first session.
void init_libssh();

class Signal;
class Channel;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A libssh session over `socket`, a connected stream socket (TCP, or our end of a bastion hop),
  // which the connection owns from now on, also when this fails. `hostkey_algorithms` empty:
  // libssh's defaults.
  static SshResult<std::shared_ptr<Connection>> create(util::UniqueFd socket, const std::string& host,
                                                       std::uint16_t port, const std::string& hostkey_algorithms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Strand& strand() const { return strand_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // False once the transport has failed, closed, or stopped answering keepalives. Any thread.
  bool alive() const { return !closed_.load(); }

  // ---- on the owner's strand only --------------------------------------------------------------
  ssh_session session() const { return session_.get(); }
  // A new channel of the session; none once the connection has closed, or when libssh refuses.
  std::unique_ptr<Channel> new_channel();
  // Calls `step` until it answers something other than `again`, waiting for activity between
  // tries. Answers SSH_ERROR, without calling `step` again, once the connection has closed (the
  // transport, or our own disconnect); kDeadlinePassed when the deadline came first.
  asio::awaitable<int> until(std::function<int()> step, int again,
                             std::optional<Clock::time_point> deadline = std::nullopt);
  // Waits until `done` holds (checked whenever the connection reports activity) or the deadline
  // has passed, whether or not the connection is still open: for conditions of our own, such as a
  // task's end, that call no libssh. Answers whether `done` held.
  asio::awaitable<bool> wait_for(std::function<bool()> done, Clock::time_point deadline);
  // Suspends until the pump or another caller has processed packets, or wake() was called.
  asio::awaitable<void> activity();
  // Wakes every coroutine waiting in activity().
  void wake();
  // Counts wake-ups. A caller's own libssh calls may process packets (a read of one stream takes
  // in the other's data); the wake-up they cause finds nobody waiting, so a caller about to wait
  // compares this with its value from before those calls and goes round again when it moved.
  std::uint64_t wake_count() const { return wake_count_; }
  // Waits until the transport has room for bulk data: libssh holds nothing unsent and the socket's
  // own queue of unsent bytes is under its low-water mark. A forward that fills the connection
  // only as fast as it drains leaves a keystroke little to queue behind.
  asio::awaitable<void> bulk_room();
  // A session's input was written: for a while, bulk uploads leave less queued ahead of the next
  // and downloads are held back (see relay_down).
  void note_typing() { last_typed_ = Clock::now(); }
  bool typed_recently() const { return Clock::now() - last_typed_ < kTypingSpell; }
  Clock::time_point typing_ends() const { return last_typed_ + kTypingSpell; }
  // To be called after any libssh call made outside until(): lets the others know when the call
  // processed packets, and has pending output written.
  void settle();
  // The first call of ssh_connect, which hands the socket to libssh.
  int connect();
  // Starts the pump and the keepalive timer; called once the session has its socket.
  void start();
  // Ends the connection from our side: closes it at once for every user (each lets go of its
  // channel at its next turn), then sends the disconnect request (reason: by application) once no
  // channel of it is left, as libssh's disconnect frees every channel of the session. A channel
  // still held at `deadline` gets no request sent under it: the socket is shut down instead.
  asio::awaitable<void> disconnect(Clock::time_point deadline);

  std::string last_error() const { return ssh_get_error(session_.get()); }
  // Why the connection, or a stream on it, failed: libssh's text, or kConnectionClosed where libssh
  // has none (after a clean close by the peer) or the end was ours.
  std::string failure_text() const;

  // A user of the connection with something to undo on the server before the connection goes (an
  // SFTP channel whose uploads have temporary files there). wind_down() tells each tenant that the
  // connection is ending, once, and then waits for every tenant to leave (its object to go).
  class Tenant {
   public:
    // `ending` must not end the tenant itself at once: leaving takes the tenant's own work.
    Tenant(Connection& conn, std::function<void()> ending);
    ~Tenant();
    Tenant(const Tenant&) = delete;
    Tenant& operator=(const Tenant&) = delete;

   private:
    friend class Connection;
    Connection& conn_;
    std::function<void()> ending_;
    bool told_ = false;
  };
  // The first step of ending the connection on our side: every tenant is told, then given until
  // `deadline` to leave (a closed connection leaves them nothing to do). From here bulk_room() no
  // longer waits: what a tenant still sends is its tidying up.
  asio::awaitable<void> wind_down(Clock::time_point deadline);

  // Calls `ended` on the owner's strand when the connection closes, unless it went first: for a
  // user that may be waiting on something other than the connection (a forwarded client's socket)
  // and must let go of its channel once the connection has closed.
  class EndWatch {
   public:
    EndWatch(Connection& conn, std::function<void()> ended);
    ~EndWatch();
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;

   private:
    friend class Connection;
    Connection& conn_;
    std::function<void()> ended_;
  };

  // Connections not yet destroyed, in the whole process: what outlives its sessions leaks.
  static int live_count() { return live_.load(); }

 private:
  friend class Signal;
  friend class Channel;
  Connection(util::UniqueFd socket, std::string host, std::uint16_t port);
  // Our duplicate of the socket (socket_'s), for readiness waits, ioctl and shutdown.
  int own_fd() const { return own_fd_; }
  void pump();
  void arm_read();
  void arm_write();
  bool socket_ready(short events) const;
  void check_closed();
  void mark_closed();
  void schedule_keepalive();

  Strand strand_;
  std::string host_;
  std::uint16_t port_;
  // The socket given to libssh. Still ours to close after ssh_free unless libssh closed it.
  util::UniqueFd libssh_fd_;
  bool handed_to_libssh_ = false;  // ssh_connect was called: libssh may have closed it
  SshSessionPtr session_;
  ssh_event event_ = nullptr;
  ssh_counter_struct received_{};
  ssh_counter_struct sent_{};
  std::uint64_t seen_packets_ = 0;
  std::uint64_t wake_count_ = 0;
  asio::posix::stream_descriptor socket_;  // our duplicate of the socket
  int own_fd_ = -1;
  asio::steady_timer activity_;
  asio::steady_timer keepalive_;
  Clock::time_point last_typed_{};
  std::uint64_t keepalive_seen_packets_ = 0;
  int keepalives_unanswered_ = 0;
  bool started_ = false;
  bool ended_by_us_ = false;  // disconnect() was called
  int channels_ = 0;          // Channel objects not yet destroyed
  bool read_armed_ = false;
  bool write_armed_ = false;
  std::atomic<bool> closed_{false};
  std::vector<Signal*> signals_;  // raised when the connection ends
  std::vector<Tenant*> tenants_;
  std::vector<EndWatch*> end_watches_;
  bool winding_down_ = false;
  static inline std::atomic<int> live_{0};
};

// A wake-up call of one waiter of its own, raised by whoever has news for that waiter alone (a
// channel callback, say) and by the end of the connection. A waiter on it is not resumed by every
// turn of the pump: with many channels on one connection, waking each idle one for each batch of
// packets would cost more than the packets. On the owner's strand only.
class Signal {
 public:
  explicit Signal(Connection& conn);
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void raise();
  // Returns once raised since the last wait returned (at once if it was already).
  asio::awaitable<void> wait();

 private:
  Connection& conn_;
  asio::steady_timer timer_;
  bool raised_ = false;
};

// A channel of a connection, the only holder of a libssh channel (made by
// Connection::new_channel). It keeps its connection alive and is freed before it, on the owner's
// strand. libssh frees every channel of a session in its disconnect: the connection's disconnect
// waits until no Channel is left, so the handle stays good for as long as the Channel lives. Its
// user still looks at alive() after every wait, as a closed connection carries nothing more.
class Channel {
 public:
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();
  ssh_channel get() const { return ch_; }
  Connection& connection() const { return *conn_; }

 private:
  friend class Connection;
  Channel(std::shared_ptr<Connection> conn, ssh_channel ch);

  std::shared_ptr<Connection> conn_;
  ssh_channel ch_;
};

// Runs `work` on the connection's strand and answers its result.
namespace detail {
// co_spawn hands results over through a default-constructed value, which Result has not.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}
}  // namespace detail

template <class T>
asio::awaitable<T> on_owner(std::shared_ptr<Connection> conn, asio::awaitable<T> work) {
  auto out = co_await asio::co_spawn(conn->strand(), detail::as_optional(std::move(work)), asio::use_awaitable);
  co_return std::move(*out);
}
inline asio::awaitable<void> on_owner(std::shared_ptr<Connection> conn, asio::awaitable<void> work) {
  co_await asio::co_spawn(conn->strand(), std::move(work), asio::use_awaitable);
}

}  // namespace pelorn::ssh
