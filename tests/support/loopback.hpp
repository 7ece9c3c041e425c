#pragma once
// Plain TCP peers on 127.0.0.1 for tests that carry streams: an echo server with a port the system
// chooses, a relay that stands for the network between a client and a server, and a blocking
// client that sends, optionally half-closes, and collects the reply.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorn::test {

class EchoServer {
 public:
  enum class Mode {
    Echo,           // each chunk back as it arrives; the end of the client's sending ends the reply
    ReplyAfterEof,  // nothing until the client has ended its sending side, then everything at once
  };
  explicit EchoServer(Mode mode = Mode::Echo);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void accept_loop();
  void serve(int fd);

  Mode mode_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

// Takes one connection on a port of its own and carries it to 127.0.0.1:target, as the network
// would. Held, it carries nothing until open(): the client waits for the server's greeting, as over
// a slow network. cut() ends the carried connection both ways at once, as a network that went away
// while both ends still run.
class Relay {
 public:
  enum class Start { Open, Held };
  explicit Relay(std::uint16_t target, Start start = Start::Open);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }
  // A client has connected.
  bool reached() const { return reached_; }
  void open() { opened_ = true; }
  void cut();

 private:
  void serve();

  int listen_fd_;
  std::uint16_t target_;
  std::uint16_t port_ = 0;
  std::atomic<bool> reached_{false};
  std::atomic<bool> opened_{false};
  std::mutex mu_;
  bool cut_ = false;
  int carried_[2] = {-1, -1};  // the client's and the server's socket while they are carried
  std::thread relay_;
};

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port);
// A socket listening on 127.0.0.1:port (0: a port the system chooses), or -1 when the port is taken.
int listen_loopback(std::uint16_t port);
// The local port of a bound socket.
std::uint16_t port_of(int fd);
// A port that was free a moment ago (bound to 0 and released).
std::uint16_t free_loopback_port();

// Sends `data` from a second thread while reading; with `half_close` the sending side is shut down
// after the last byte and the reply is read to its end, otherwise exactly data.size() bytes are
// read. Gives up after `limit`, well short of the 30 s keepalive: a relay that misses a wake-up
// and moves again only when the keepalive timer stirs the connection must fail here.
std::string exchange(std::uint16_t port, const std::string& data, bool half_close,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// What a fresh connection to the port sees first.
enum class FirstSight { Refused, ClosedWithoutData, Data, Silence };
FirstSight first_sight(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace pelorn::test
