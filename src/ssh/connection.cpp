#include "ssh/connection.hpp"

#include <libssh/server.h>  // ssh_send_keepalive is declared here in libssh 0.10
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <mutex>

#include "util/log.hpp"

namespace pelorn::ssh {

namespace {
const auto log = util::log::get("pelorn::ssh::connection");
// What libssh takes from the socket in one read, and how many of those one pump turn makes at
// most (64 KiB), before the tasks waiting on the connection run.
constexpr int kLibsshReadSize = 4096;
constexpr int kReadsPerTurn = 16;
// Unsent bytes the kernel may hold before the socket stops counting as writable. Bytes in flight
// are not limited by it (throughput over long paths is unchanged), only the queue a keystroke
// would wait behind while a forward saturates the connection.
constexpr int kNotSentLowWater = 128 * 1024;
}  // namespace

void init_libssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

Connection::Connection(util::UniqueFd socket, std::string host, std::uint16_t port)
    : strand_(util::start_owner_thread("pelorn-ssh")),
      host_(std::move(host)),
      port_(port),
      libssh_fd_(std::move(socket)),
      socket_(strand_),
      activity_(strand_, Clock::time_point::max()),
      keepalive_(strand_) {
  ++live_;
}

SshResult<std::shared_ptr<Connection>> Connection::create(util::UniqueFd socket, const std::string& host,
                                                          std::uint16_t port, const std::string& hostkey_algorithms) {
  init_libssh();
  const int fd = socket.get();
  std::shared_ptr<Connection> conn(new Connection(std::move(socket), host, port));
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return fail(SshError::connection_failed(SshError::library("could not duplicate the socket").text()));
  asio::error_code assigned;
  conn->socket_.assign(dup_fd, assigned);
  if (assigned) {
    ::close(dup_fd);
    return fail(SshError::connection_failed(SshError::library(assigned.message()).text()));
  }
  conn->own_fd_ = dup_fd;

  conn->session_.reset(ssh_new());
  ssh_session s = conn->session_.get();
  if (!s) return fail(SshError::connection_failed(SshError::library("could not create a session").text()));
  int port_int = port;
  int on = 1;
  bool off = false;
  socket_t sock = conn->libssh_fd_.get();
  // Our own known-hosts table decides about host keys; no user or system configuration applies.
  bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_PORT, &port_int) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            // Without it small writes wait for Nagle and keystroke echo crawls.
            ssh_options_set(s, SSH_OPTIONS_NODELAY, &on) == SSH_OK &&
            // libssh uses the socket from the first ssh_connect on; the connection stays its
            // owner and closes it after ssh_free unless libssh did (see ~Connection).
            ssh_options_set(s, SSH_OPTIONS_FD, &sock) == SSH_OK;
  if (ok && !hostkey_algorithms.empty())
    ok = ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostkey_algorithms.c_str()) == SSH_OK;
  if (!ok) return fail(SshError::connection_failed(SshError::library(ssh_get_error(s)).text()));
  ssh_set_blocking(s, 0);
  ssh_set_counters(s, &conn->sent_, &conn->received_);
  // TCP only; a bastion hop's socket pair has no such queue and refuses the option.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kNotSentLowWater, sizeof kNotSentLowWater);
  return conn;
}

namespace {

// Whether both descriptors name the same open socket.
bool same_socket(int a, int b) {
  struct stat sa {}, sb {};
  return a >= 0 && b >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Connection::~Connection() {
  if (event_) {
    ssh_event_remove_session(event_, session_.get());
    ssh_event_free(event_);
  }
  session_.reset();
  // Once ssh_connect had the socket, libssh may have closed it (a transport error, ssh_free) or
  // not (ssh_disconnect leaves it open). Our duplicate keeps the socket itself alive, so the number
  // still names it exactly when libssh left it open; a number libssh closed may meanwhile name
  // another thread's file, which is not ours to close.
  if (handed_to_libssh_ && !same_socket(libssh_fd_.get(), own_fd())) (void)libssh_fd_.release();
  --live_;
}

int Connection::connect() {
  handed_to_libssh_ = true;
  return ssh_connect(session_.get());
}

void Connection::start() {
  if (started_ || closed_) return;
  started_ = true;
  event_ = ssh_event_new();
  if (!event_ || ssh_event_add_session(event_, session_.get()) != SSH_OK) {
    log.error("could not attach the session to its event loop");
    mark_closed();
    return;
  }
  keepalive_seen_packets_ = received_.in_packets;
  schedule_keepalive();
  pump();
}

namespace {

// Wakes the connection once `deadline` has passed and says so; cancelled when it goes.
class DeadlineWake {
 public:
  DeadlineWake(Connection& conn, std::optional<Clock::time_point> deadline) {
    if (!deadline) return;
    expired_ = std::make_shared<bool>(false);
    timer_.emplace(conn.strand(), *deadline);
    timer_->async_wait([weak = conn.weak_from_this(), expired = expired_](asio::error_code ec) {
      if (ec) return;
      *expired = true;
      if (auto self = weak.lock()) self->wake();
    });
  }
  bool expired() const { return expired_ && *expired_; }

 private:
  std::shared_ptr<bool> expired_;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace

std::unique_ptr<Channel> Connection::new_channel() {
  if (closed_) return nullptr;
  ssh_channel raw = ssh_channel_new(session_.get());
  if (!raw) return nullptr;
  return std::unique_ptr<Channel>(new Channel(shared_from_this(), raw));
}

asio::awaitable<int> Connection::until(std::function<int()> step, int again,
                                       std::optional<Clock::time_point> deadline) {
  const DeadlineWake deadline_wake(*this, deadline);
  for (;;) {
    // Looked at before every try, the first included: a step that opens a channel must not go on
    // once the connection has ended under it, whatever point of the open it had reached.
    if (closed_) co_return SSH_ERROR;
    const std::uint64_t wakes = wake_count_;
    int rc = step();
    settle();
    if (rc != again) co_return rc;
    if (closed_) co_return SSH_ERROR;
    if (deadline_wake.expired()) co_return kDeadlinePassed;
    if (wake_count_ == wakes) co_await activity();
  }
}

asio::awaitable<bool> Connection::wait_for(std::function<bool()> done, Clock::time_point deadline) {
  const DeadlineWake deadline_wake(*this, deadline);
  for (;;) {
    if (done()) co_return true;
    if (deadline_wake.expired()) co_return false;
    co_await activity();
  }
}

asio::awaitable<void> Connection::bulk_room() {
  for (;;) {
    if (closed_ || winding_down_) co_return;
    const bool pending = ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING;
    if (!pending && socket_ready(POLLOUT)) co_return;
    const std::uint64_t wakes = wake_count_;
    // Writable again means a pump, and every pump wakes the waiters.
    if (started_) arm_write();
    if (wake_count_ == wakes) co_await activity();
  }
}

asio::awaitable<void> Connection::activity() {
  asio::error_code ec;
  co_await activity_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The timer never expires; cancelling it completes every wait at once and leaves it armed.
void Connection::wake() {
  ++wake_count_;
  activity_.cancel();
}

void Connection::settle() {
  if (received_.in_packets != seen_packets_) {
    seen_packets_ = received_.in_packets;
    wake();
  }
  check_closed();
  if (started_ && !closed_ && (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING)) arm_write();
}

// Asio waits for readiness edge-triggered: a wait is always armed before libssh reads, and what
// libssh leaves in the socket is found by a level check, so no arrival goes unnoticed.
void Connection::pump() {
  if (closed_) return;
  arm_read();
  // As many reads as the socket holds data for, up to a cap, before the waiting tasks run, so they
  // move bigger pieces at a time. libssh's counters cannot tell whether a read got anything: they
  // move only once a whole packet is in, and a packet of channel data is eight reads long. What
  // arrives after the count is seen by the armed wait.
  int unread = 0;
  if (::ioctl(own_fd(), FIONREAD, &unread) != 0) unread = 0;
  const int reads = std::clamp((unread + kLibsshReadSize - 1) / kLibsshReadSize, 1, kReadsPerTurn);
  const auto before = received_.in_bytes;
  int rc = SSH_OK;
  for (int read = 0; read < reads && rc != SSH_ERROR; ++read) rc = ssh_event_dopoll(event_, 0);
  const bool processed = received_.in_bytes != before;
  if (rc == SSH_ERROR && !processed && socket_ready(POLLIN)) {
    // libssh gave up on a socket that still signals: its peer is gone.
    mark_closed();
    return;
  }
  seen_packets_ = received_.in_packets;
  check_closed();
  if (closed_) return;
  if (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) arm_write();
  // Still reading at the end of the turn: the rest comes in the next one, after the others' work.
  if (processed || unread > reads * kLibsshReadSize)
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pump();
    });
  wake();
}

void Connection::arm_read() {
  if (read_armed_ || closed_) return;
  read_armed_ = true;
  socket_.async_wait(asio::posix::stream_descriptor::wait_read, [weak = weak_from_this()](asio::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->read_armed_ = false;
    if (!ec) self->pump();
  });
}

void Connection::arm_write() {
  if (closed_) return;
  if (!write_armed_) {
    write_armed_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_write, [weak = weak_from_this()](asio::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->write_armed_ = false;
      if (!ec) self->pump();
    });
  }
  // An armed wait sees only the next edge; a socket already writable has none coming.
  if (socket_ready(POLLOUT))
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pump();
    });
}

bool Connection::socket_ready(short events) const {
  pollfd p{own_fd(), events, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

void Connection::check_closed() {
  if (closed_) return;
  const int status = ssh_get_status(session_.get());
  if (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) mark_closed();
}

void Connection::mark_closed() {
  if (closed_.exchange(true)) return;
  asio::error_code ignored;
  socket_.cancel(ignored);
  keepalive_.cancel();
  for (Signal* signal : signals_) signal->raise();
  // A copy: a watch's call may end another watch's owner.
  for (EndWatch* watch : std::vector<EndWatch*>(end_watches_))
    if (std::find(end_watches_.begin(), end_watches_.end(), watch) != end_watches_.end()) watch->ended_();
  wake();
}

void Connection::schedule_keepalive() {
  keepalive_.expires_after(kKeepaliveInterval);
  keepalive_.async_wait([weak = weak_from_this()](asio::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_) return;
    if (self->received_.in_packets != self->keepalive_seen_packets_) {
      self->keepalive_seen_packets_ = self->received_.in_packets;
      self->keepalives_unanswered_ = 0;
    } else if (++self->keepalives_unanswered_ > kKeepaliveMaxUnanswered) {
      log.info("{}:{} stopped answering keepalives", self->host_, self->port_);
      // Both ends of the socket go down, so libssh and every channel see the connection end.
      ::shutdown(self->own_fd(), SHUT_RDWR);
      self->mark_closed();
      return;
    } else {
      // OpenSSH answers keepalive@openssh.com with a failure reply; any reply proves the peer alive.
      ssh_send_keepalive(self->session_.get());
      self->settle();
    }
    self->schedule_keepalive();
  });
}

Signal::Signal(Connection& conn) : conn_(conn), timer_(conn.strand_, Clock::time_point::max()) {
  conn_.signals_.push_back(this);
  raised_ = conn_.closed_;
}

Signal::~Signal() { std::erase(conn_.signals_, this); }

// As with the connection's own activity: the timer never expires, a cancel completes the wait.
void Signal::raise() {
  raised_ = true;
  timer_.cancel();
}

asio::awaitable<void> Signal::wait() {
  if (!raised_) {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  raised_ = false;
}

std::string Connection::failure_text() const {
  // What libssh last said before our own end may belong to something else (an earlier refused
  // channel): once we ended the connection, that is the cause.
  std::string text = ended_by_us_ ? std::string() : last_error();
  if (text.empty()) text = kConnectionClosed;
  return text;
}

Connection::Tenant::Tenant(Connection& conn, std::function<void()> ending) : conn_(conn), ending_(std::move(ending)) {
  conn_.tenants_.push_back(this);
  // Come while the connection ends: told at once.
  if (conn_.winding_down_) {
    told_ = true;
    ending_();
  }
}

Connection::Tenant::~Tenant() {
  std::erase(conn_.tenants_, this);
  conn_.wake();
}

asio::awaitable<void> Connection::wind_down(Clock::time_point deadline) {
  winding_down_ = true;
  // Told one at a time, each found anew: telling one may bring another.
  for (;;) {
    auto untold = std::find_if(tenants_.begin(), tenants_.end(), [](const Tenant* t) { return !t->told_; });
    if (untold == tenants_.end()) break;
    (*untold)->told_ = true;
    (*untold)->ending_();
  }
  // Waits in bulk_room() end with it.
  wake();
  // Named: g++ 12 may destroy a temporary inside a co_await expression twice.
  std::function<bool()> left = [this] { return tenants_.empty() || closed_; };
  co_await wait_for(left, deadline);
}

Connection::EndWatch::EndWatch(Connection& conn, std::function<void()> ended) : conn_(conn), ended_(std::move(ended)) {
  conn_.end_watches_.push_back(this);
}

Connection::EndWatch::~EndWatch() { std::erase(conn_.end_watches_, this); }

asio::awaitable<void> Connection::disconnect(Clock::time_point deadline) {
  const bool open = !closed_ && session_;
  ended_by_us_ = true;
  // Everyone holding a channel sees the end at once and lets go of it: an open on its way answers
  // its failure, a forwarded client is closed, the SFTP channel fails its requests.
  mark_closed();
  if (!open) co_return;
  std::function<bool()> released = [this] { return channels_ == 0; };
  if (!co_await wait_for(released, deadline)) {
    // libssh would free the channels still held under their holders: no request, and the server
    // sees the connection end all the same.
    log.warn("{}:{} ended without the disconnect request: {} channels still held", host_, port_, channels_);
    ::shutdown(own_fd(), SHUT_RDWR);
    co_return;
  }
  // libssh writes only after a poll saw the socket writable, and ssh_disconnect drops what it could
  // not write at once: one round first, so the request leaves.
  if (event_) ssh_event_dopoll(event_, 0);
  // Reason 11, by application.
  ssh_disconnect(session_.get());
}

Channel::Channel(std::shared_ptr<Connection> conn, ssh_channel ch) : conn_(std::move(conn)), ch_(ch) {
  ++conn_->channels_;
}

Channel::~Channel() {
  ssh_channel_free(ch_);
  // A disconnect may be waiting for the last channel to go.
  if (--conn_->channels_ == 0) conn_->wake();
}

}  // namespace pelorn::ssh
