// Local port forwards through a live session of the private sshd: the bytes a client sends come
// back unchanged through a loopback echo server behind the session, whatever their size and
// however the client ends its side; forwards outlive their session and connections outlive their
// forward.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/page.hpp"
#include "commands/port_forward.hpp"
#include "commands/ssh.hpp"
#include "ssh/connection.hpp"
#include "ssh/sshd_fixture.hpp"
#include "state/app_state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/loopback.hpp"
#include "support/test_db.hpp"
#include "util/uuid.hpp"

namespace pelorn::ssh {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::run;

std::string random_bytes(size_t n) {
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// One client connection kept open across steps of a test.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(test::connect_loopback(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // Sends `text` and answers what comes back within the limit ("<closed>" at the end of stream).
  std::string round_trip(const std::string& text, std::chrono::milliseconds limit = 10s) {
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "<send failed>";
    std::string got;
    while (got.size() < text.size()) {
      const std::string more = read_some(limit);
      if (more.empty()) return got.empty() ? "<closed>" : got;
      got += more;
    }
    return got;
  }
  // True when the connection ends (EOF or reset) within the limit.
  bool ends_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  std::string read_some(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  int fd_;
};

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = test::SshdFixture::load();
    if (fx_.port == 0) GTEST_SKIP() << "PELORN_SSHD_DIR is not set: run through CTest with the sshd fixture";
  }
  // Every forwarded connection has ended with its channel, so no connection outlives its session,
  // and no connection's thread outlives it.
  void TearDown() override {
    if (fx_.port == 0) return;
    EXPECT_TRUE(eventually([] { return Connection::live_count() == 0; }, 5s)) << Connection::live_count();
    EXPECT_TRUE(eventually([] { return test::owner_threads() == 0; }, 5s)) << test::owner_threads();
  }

  bridge::CommandContext ctx() { return bridge::CommandContext{app_state_.state(), app_}; }
  state::AppState& state() { return app_state_.state(); }

  std::string connect() {
    const std::string server = test::add_password_server(state(), fx_, fx_.port);
    EXPECT_FALSE(server.empty());
    auto c = ctx();
    auto r = run(commands::ssh_connect(c, commands::page_of_call(c), server, 80, 24));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : std::string();
  }
  std::string disconnect(const std::string& session) {
    auto c = ctx();
    auto r = run(commands::ssh_disconnect(c, session));
    return r.ok() ? "null" : r.error().text();
  }
  // Starts a forward on a port the system chooses and answers that port (0 on failure).
  std::uint16_t start(const std::string& forward_id, const std::string& session, std::uint16_t remote_port) {
    auto c = ctx();
    auto r = run(commands::port_forward_start(c, commands::page_of_call(c), session, forward_id, "127.0.0.1", 0,
                                              "127.0.0.1", remote_port));
    EXPECT_TRUE(r.ok()) << r.error().text();
    auto forward = state().forwards().find(forward_id);
    return forward ? forward->local_endpoint().port() : 0;
  }
  // An echo server, and one that replies only after the client's end of sending, each behind a
  // forward of one new session.
  struct EchoForwards {
    test::EchoServer echo{test::EchoServer::Mode::Echo};
    test::EchoServer after_eof{test::EchoServer::Mode::ReplyAfterEof};
    std::string session;
    std::uint16_t to_echo = 0;
    std::uint16_t to_after_eof = 0;
  };
  void start_echo_forwards(EchoForwards& f) {
    f.session = connect();
    ASSERT_FALSE(f.session.empty());
    f.to_echo = start("echo", f.session, f.echo.port());
    f.to_after_eof = start("after-eof", f.session, f.after_eof.port());
    ASSERT_NE(f.to_echo, 0);
    ASSERT_NE(f.to_after_eof, 0);
  }
  std::string stop(const std::string& forward_id) {
    auto c = ctx();
    auto r = run(commands::port_forward_stop(c, forward_id));
    return r.ok() ? "null" : r.error().text();
  }

  test::SshdFixture fx_;
  test::TestAppState app_state_;
  test::FakeAppHandle app_;
};

TEST_F(ForwardTest, EchoComesBackUnchanged) {
  EchoForwards f;
  ASSERT_NO_FATAL_FAILURE(start_echo_forwards(f));

  struct Case {
    const char* label;
    std::uint16_t port;
    size_t size;
    bool half_close;
  };
  const Case cases[] = {
      {"one byte", f.to_echo, 1, false},
      {"1 MiB", f.to_echo, 1 << 20, false},
      {"1 MiB, then the client ends its side", f.to_echo, 1 << 20, true},
      // The whole reply comes after the client's end of sending: it must not be cut off.
      {"reply after the client ended its side", f.to_after_eof, 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string data = random_bytes(c.size);
    const std::string reply = test::exchange(c.port, data, c.half_close);
    EXPECT_EQ(reply.size(), data.size());
    EXPECT_TRUE(reply == data) << "bytes differ";
  }

  // Connections of one session are independent channels.
  std::vector<std::future<bool>> parallel;
  for (int i = 0; i < 8; ++i)
    parallel.push_back(std::async(std::launch::async, [&, i] {
      const std::string data = random_bytes(256 * 1024 + static_cast<size_t>(i));
      return test::exchange(i % 2 ? f.to_after_eof : f.to_echo, data, true) == data;
    }));
  for (auto& p : parallel) EXPECT_TRUE(p.get());

  EXPECT_EQ(disconnect(f.session), "null");
}

// Typing in the session makes the forward's upload leave less queued at the server (typing that
// begins mid-stream first waits for the larger share sent before it to be taken), and holds its
// download back (which still moves in intervals while the typing goes on, and at once when it
// stops); the streams arrive whole all the same. The echo server carries both directions at once;
// the other replies only after the whole upload, so its reply is a pure download.
TEST_F(ForwardTest, StreamsWhileTheSessionIsTypedIntoArriveWhole) {
  EchoForwards f;
  ASSERT_NO_FATAL_FAILURE(start_echo_forwards(f));

  struct Case {
    const char* label;
    std::uint16_t port;
    size_t size;
    std::optional<std::chrono::milliseconds> typing_for;  // nullopt: until the transfer is done
    std::chrono::milliseconds typing_from{0};
  };
  const Case cases[] = {
      {"both directions, typing throughout", f.to_echo, 4 << 20, std::nullopt},
      {"both directions, typing that starts mid-stream", f.to_echo, 16 << 20, std::nullopt, 20ms},
      {"download, typing throughout", f.to_after_eof, 6 << 20, std::nullopt},
      {"download, typing that stops early", f.to_after_eof, 6 << 20, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::atomic<bool> transferring = true;
    std::thread typist([&] {
      auto cc = ctx();
      std::this_thread::sleep_for(c.typing_from);
      const auto until = std::chrono::steady_clock::now() + c.typing_for.value_or(1h);
      while (transferring && std::chrono::steady_clock::now() < until) {
        EXPECT_TRUE(commands::ssh_write(cc, f.session, {'x'}).ok());
        std::this_thread::sleep_for(20ms);
      }
    });
    const std::string data = random_bytes(c.size);
    const std::string reply = test::exchange(c.port, data, true);
    transferring = false;
    typist.join();
    EXPECT_EQ(reply.size(), data.size());
    EXPECT_TRUE(reply == data) << "bytes differ";
  }
  EXPECT_EQ(disconnect(f.session), "null");
}

TEST_F(ForwardTest, RefusedChannelClosesTheClientWithoutData) {
  const std::string session = connect();
  ASSERT_FALSE(session.empty());
  const std::uint16_t port = start("nowhere", session, test::free_loopback_port());
  ASSERT_NE(port, 0);
  EXPECT_EQ(test::first_sight(port), test::FirstSight::ClosedWithoutData);
  // The session is unharmed by the refusal.
  test::EchoServer echo;
  const std::uint16_t to_echo = start("echo", session, echo.port());
  EXPECT_EQ(test::exchange(to_echo, "still here", true), "still here");
  EXPECT_EQ(disconnect(session), "null");
}

TEST_F(ForwardTest, StoppedForwardKeepsItsOpenConnections) {
  test::EchoServer echo;
  const std::string session = connect();
  ASSERT_FALSE(session.empty());
  const std::uint16_t port = start("fwd", session, echo.port());
  Client open(port);
  ASSERT_TRUE(open.connected());
  EXPECT_EQ(open.round_trip("before"), "before");

  EXPECT_EQ(stop("fwd"), "null");
  EXPECT_TRUE(eventually([&] { return test::first_sight(port) == test::FirstSight::Refused; }));
  EXPECT_EQ(open.round_trip("after the stop"), "after the stop");
  EXPECT_EQ(stop("fwd"), "session not found: fwd");
  EXPECT_EQ(disconnect(session), "null");
}

TEST_F(ForwardTest, ForwardOutlivesItsSessionAndClosesNewConnectionsAtOnce) {
  test::EchoServer echo;
  const std::string session = connect();
  ASSERT_FALSE(session.empty());
  const std::uint16_t port = start("fwd", session, echo.port());
  Client open(port);
  ASSERT_TRUE(open.connected());
  EXPECT_EQ(open.round_trip("ping"), "ping");

  EXPECT_EQ(disconnect(session), "null");
  // The carried connection ends with its channel, even though its client stays silent and open.
  EXPECT_TRUE(open.ends_within(5s));
  EXPECT_TRUE(eventually([] { return Connection::live_count() == 0; }, 5s)) << "nothing holds the connection";
  EXPECT_NE(state().forwards().find("fwd"), nullptr);
  EXPECT_EQ(test::first_sight(port), test::FirstSight::ClosedWithoutData);
  EXPECT_EQ(test::first_sight(port), test::FirstSight::ClosedWithoutData);
  EXPECT_EQ(stop("fwd"), "null");
}

}  // namespace
}  // namespace pelorn::ssh
