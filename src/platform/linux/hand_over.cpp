#include "platform/linux/hand_over.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/os_error.hpp"

namespace pelorn::platform::hand_over {

namespace {

using Clock = std::chrono::steady_clock;
using util::UniqueFd;

const auto& logger() {
  static const auto log = util::log::get("pelorn::platform::data_folder_lock");
  return log;
}

constexpr mode_t kPrivateFile = 0600;
// Connections wait here until the holder takes them; taking them is quick, so only a flood of
// them fills this, and a later start's connect waits no longer than its deadline then.
constexpr int kBacklog = SOMAXCONN;
// A later start sends its request at once; a connection that sends nothing is not kept longer.
constexpr std::chrono::milliseconds kRequestWait{1000};
// Connections that have not sent their request yet. A flood of more drops the oldest: a later
// start sends its request right after it connects, so its own is read long before it would be
// the oldest.
constexpr size_t kMostWaiting = 256;
// Taken at a time before the waiting connections are read again.
constexpr int kAcceptsPerTurn = 64;
// How long taking connections pauses when the process has no descriptor left for one, and none
// to drop.
constexpr std::chrono::milliseconds kAcceptPause{100};
// A startup-notification id is short; anything longer is no request of ours.
constexpr size_t kLongestLine = 4096;

constexpr std::string_view kPresentRequest = "present ";
constexpr std::string_view kPresented = "presented";
constexpr std::string_view kNoWindow = "no window";

std::string os_error(int error) { return util::os_error_text(error); }

// The folder at `dir_fd` by a path that stays short however deep the folder lies: a socket's
// address holds at most 107 bytes of path.
sockaddr_un socket_address(int dir_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  fmt::format_to_n(address.sun_path, sizeof address.sun_path - 1, "/proc/self/fd/{}/{}", dir_fd, kSocketFile);
  return address;
}

bool same_user(int socket_fd, pid_t* peer_pid = nullptr) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  if (peer_pid) *peer_pid = peer.pid;
  return peer.uid == ::geteuid();
}

struct LineRead {
  std::optional<std::string> line;  // without its line feed
  bool timed_out = false;           // else the peer ended first, or sent no line of ours
};

LineRead read_line(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {std::nullopt, true};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return {std::nullopt, true};
    if (ready < 0) return {};
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    line.append(buffer, static_cast<size_t>(got));
    if (const size_t end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return {std::move(line)};
    }
    if (line.size() > kLongestLine) return {};
  }
}

bool send_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  // A peer that has gone must not end us with SIGPIPE.
  return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

// Bytes we sent that the peer has not read yet: the kernel charges them to the sender until the
// reader takes them.
int unread_by_peer(int fd) {
  int unread = 0;
  return ::ioctl(fd, SIOCOUTQ, &unread) == 0 ? unread : 0;
}

Result<UniqueFd> listen_beside(int dir_fd) {
  if (::unlinkat(dir_fd, kSocketFile, 0) != 0 && errno != ENOENT)
    return fail(fmt::format("cannot replace {}: {}", kSocketFile, os_error(errno)));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(fmt::format("cannot make a socket: {}", os_error(errno)));
  // Before bind, the mode of the socket is the mode its file gets: never reachable by others.
  if (::fchmod(fd.get(), kPrivateFile) != 0) return fail(fmt::format("cannot make the socket private: {}", os_error(errno)));
  const sockaddr_un address = socket_address(dir_fd);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(fmt::format("cannot bind {}: {}", kSocketFile, os_error(errno)));
  if (::listen(fd.get(), kBacklog) != 0) return fail(fmt::format("cannot listen on {}: {}", kSocketFile, os_error(errno)));
  return fd;
}

}  // namespace

// ---- a later start ---------------------------------------------------------------------------------

Answer ask_to_present(int dir_fd, const std::string& startup_id, Clock::time_point deadline) {
  const Answer not_taken{Asked::Busy, 0, "it did not take the connection in time"};
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return not_taken;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {Asked::NoListener, 0, fmt::format("cannot make a socket: {}", os_error(errno))};
  // A holder that does not take its connections leaves them queued, and once its queue is full a
  // connect waits for room: the send timeout bounds that wait (and the send's), never past the
  // deadline.
  const timeval limit{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    return {Asked::NoListener, 0, fmt::format("cannot bound the wait for {}: {}", kSocketFile, os_error(errno))};
  const sockaddr_un address = socket_address(dir_fd);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR && Clock::now() < deadline) continue;
    if (errno == EAGAIN || errno == EINTR) return not_taken;
    return {Asked::NoListener, 0, fmt::format("nothing answers on {}: {}", kSocketFile, os_error(errno))};
  }
  pid_t pid = 0;
  if (!same_user(fd.get(), &pid)) return {Asked::NoListener, 0, fmt::format("{} belongs to another user", kSocketFile)};
  if (!send_line(fd.get(), std::string(kPresentRequest) + startup_id)) {
    if (errno == EAGAIN) return {Asked::Busy, pid, "it did not read the request in time"};
    return {Asked::Ending, pid, "it closed the connection"};
  }
  const LineRead reply = read_line(fd.get(), deadline);
  if (reply.line == kPresented) return {Asked::Presented, pid, ""};
  if (reply.timed_out) {
    // Only a request the holder has read can have reached its window.
    if (unread_by_peer(fd.get()) > 0) return {Asked::Busy, pid, "it did not read the request in time"};
    return {Asked::Silent, pid, "its window did not answer in time"};
  }
  // It closed without presenting, or said it has no window: it is ending, and its lock goes with it.
  return {Asked::Ending, pid, "it is ending"};
}

bool fits_a_request(std::string_view id) {
  return id.size() <= kLongestLine - kPresentRequest.size() &&
         std::none_of(id.begin(), id.end(), [](unsigned char c) { return c <= ' ' || c >= 0x7f; });
}

// ---- the holder ------------------------------------------------------------------------------------

struct Server::State {
  UniqueFd listener;
  UniqueFd wake;  // ends the thread

  struct Request {
    std::shared_ptr<UniqueFd> connection;
    std::string startup_id;
  };
  std::mutex mu;
  Post post;
  Present present;
  std::vector<Request> waiting;  // came before serve()

  // A connection taken whose request has not come in whole yet.
  struct Incoming {
    UniqueFd connection;
    Clock::time_point deadline;
    std::string received;
  };

  // Answered where the window lives. Work that never runs there (the loop has ended) goes with the
  // process, which closes the connection: the later start sees this one ending.
  static void answer(const Post& post, Present present, Request request) {
    post([present = std::move(present), request = std::move(request)] {
      const bool shown = present(request.startup_id);
      send_line(request.connection->get(), shown ? kPresented : kNoWindow);
    });
  }

  void handle(UniqueFd connection, std::string_view line) {
    if (!line.starts_with(kPresentRequest)) return;
    Request request{std::make_shared<UniqueFd>(std::move(connection)), std::string(line.substr(kPresentRequest.size()))};
    std::unique_lock guard(mu);
    if (!present) {
      waiting.push_back(std::move(request));
      return;
    }
    const Post to_main = post;
    Present shown = present;
    guard.unlock();
    answer(to_main, std::move(shown), std::move(request));
  }

  // Reads what has come; false once the connection is done with (its request handled, or dropped).
  bool read_some(Incoming& in) {
    for (;;) {
      char buffer[512];
      const ssize_t got = ::recv(in.connection.get(), buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (got <= 0) return false;
      in.received.append(buffer, static_cast<size_t>(got));
      if (const size_t end = in.received.find('\n'); end != std::string::npos) {
        in.received.resize(end);
        handle(std::move(in.connection), in.received);
        return false;
      }
      if (in.received.size() > kLongestLine) return false;
    }
  }

  // Takes connections from the queue, some at a time. False when the process has no descriptor to
  // spare for one and no waiting connection to drop for it.
  bool take_queued(std::deque<Incoming>& incoming) {
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          if (incoming.empty()) return false;
          incoming.pop_front();
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          logger().warn("cannot take a connection on {}: {}", kSocketFile, os_error(errno));
        return true;
      }
      if (!same_user(connection.get())) {
        logger().warn("refused a connection of another user on {}", kSocketFile);
        continue;
      }
      Incoming in{std::move(connection), Clock::now() + kRequestWait, {}};
      // A later start sends its request right after it connects: it is often here already.
      if (!read_some(in)) continue;
      if (incoming.size() == kMostWaiting) incoming.pop_front();
      incoming.push_back(std::move(in));
    }
    return true;
  }

  // Every connection is served at once: one that sends nothing (or no request) holds no other one
  // up, and is dropped after kRequestWait.
  void run() {
    std::deque<Incoming> incoming;  // oldest first: their deadlines come in that order
    std::optional<Clock::time_point> paused_until;
    std::vector<pollfd> watched;
    for (;;) {
      const auto now = Clock::now();
      while (!incoming.empty() && incoming.front().deadline <= now) incoming.pop_front();
      if (paused_until && *paused_until <= now) paused_until.reset();

      watched.assign({{wake.get(), POLLIN, 0}, {listener.get(), static_cast<short>(paused_until ? 0 : POLLIN), 0}});
      for (const auto& in : incoming) watched.push_back({in.connection.get(), POLLIN, 0});
      std::optional<Clock::time_point> next;
      if (!incoming.empty()) next = incoming.front().deadline;
      if (paused_until && (!next || *paused_until < *next)) next = paused_until;
      const int timeout =
          next ? static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()))
               : -1;
      if (::poll(watched.data(), watched.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        logger().error("later starts are no longer answered: {}", os_error(errno));
        return;
      }
      if (watched[0].revents) return;
      // What has come in first, so that new connections never push out a request that is here.
      size_t at = 2;
      std::erase_if(incoming, [&](Incoming& in) { return watched[at++].revents != 0 && !read_some(in); });
      if (watched[1].revents && !take_queued(incoming)) paused_until = Clock::now() + kAcceptPause;
    }
  }
};

Result<std::unique_ptr<Server>> Server::open(int dir_fd) {
  auto state = std::make_unique<State>();
  state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!state->wake) return fail(fmt::format("cannot make an event descriptor: {}", os_error(errno)));
  PELORN_TRY_ASSIGN(state->listener, listen_beside(dir_fd));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)), thread_([s = state_.get()] { s->run(); }) {}

Server::~Server() {
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(state_->wake.get(), &one, sizeof one);
  (void)ignored;
  thread_.join();
}

void Server::serve(Post post, Present present) {
  std::vector<State::Request> waiting;
  {
    std::lock_guard guard(state_->mu);
    state_->post = post;
    state_->present = present;
    waiting = std::exchange(state_->waiting, {});
  }
  for (auto& request : waiting) State::answer(post, present, std::move(request));
}

}  // namespace pelorn::platform::hand_over
