#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pelorn::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

EchoServer::EchoServer(Mode mode) : mode_(mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("echo server: cannot listen");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

EchoServer::~EchoServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mu_);
  for (auto& t : connections_) t.join();
}

void EchoServer::accept_loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 || stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void EchoServer::serve(int fd) {
  std::vector<char> buffer(64 * 1024);
  std::string held;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (mode_ == Mode::Echo) {
      if (!write_all(fd, buffer.data(), static_cast<size_t>(n))) break;
    } else {
      held.append(buffer.data(), static_cast<size_t>(n));
    }
  }
  if (mode_ == Mode::ReplyAfterEof) write_all(fd, held.data(), held.size());
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

Relay::Relay(std::uint16_t target, Start start)
    : listen_fd_(listen_loopback(0)), target_(target), opened_(start == Start::Open) {
  if (listen_fd_ < 0) throw std::runtime_error("relay: cannot listen");
  port_ = port_of(listen_fd_);
  relay_ = std::thread([this] { serve(); });
}

Relay::~Relay() {
  cut();
  ::shutdown(listen_fd_, SHUT_RDWR);
  relay_.join();
  ::close(listen_fd_);
}

void Relay::cut() {
  std::lock_guard lock(mu_);
  cut_ = true;
  // The relay's thread closes them once it has seen the end.
  for (int fd : carried_)
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Relay::serve() {
  const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  reached_ = true;
  auto ended = [this] {
    std::lock_guard lock(mu_);
    return cut_;
  };
  while (!opened_ && !ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int server = ended() ? -1 : connect_loopback(target_);
  {
    std::lock_guard lock(mu_);
    carried_[0] = client;
    carried_[1] = server;
    if (cut_) ::shutdown(client, SHUT_RDWR);
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  std::vector<char> buffer(64 * 1024);
  for (bool open = server >= 0; open;) {
    if (::poll(fds, 2, -1) <= 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      open = n > 0 && write_all(fds[1 - i].fd, buffer.data(), static_cast<size_t>(n));
    }
  }
  std::lock_guard lock(mu_);
  carried_[0] = carried_[1] = -1;
  if (server >= 0) ::close(server);
  ::close(client);
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

int listen_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string exchange(std::uint16_t port, const std::string& data, bool half_close, std::chrono::milliseconds limit) {
  int fd = connect_loopback(port);
  if (fd < 0) return "<refused>";
  std::thread writer([&] {
    write_all(fd, data.data(), data.size());
    if (half_close) ::shutdown(fd, SHUT_WR);
  });
  std::string reply;
  std::vector<char> buffer(64 * 1024);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (half_close || reply.size() < data.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    reply.append(buffer.data(), static_cast<size_t>(n));
  }
  // Unblocks a writer stuck on a peer that stopped reading.
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return reply;
}

FirstSight first_sight(std::uint16_t port, std::chrono::milliseconds limit) {
  int fd = connect_loopback(port);
  if (fd < 0) return FirstSight::Refused;
  pollfd p{fd, POLLIN, 0};
  FirstSight seen = FirstSight::Silence;
  if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    seen = n > 0 ? FirstSight::Data : FirstSight::ClosedWithoutData;
  }
  ::close(fd);
  return seen;
}

}  // namespace pelorn::test
