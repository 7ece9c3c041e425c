// A connection that ends while something on it is still opening, against the private sshd: an SFTP
// channel, a forward's channels for a burst of clients, a transfer's start. The end comes from a
// disconnect or from the page going, in the same tick as the open or a few milliseconds after it,
// round after round. Whatever the order, nothing of libssh is used after the disconnect freed it
// (the sanitizer build sees that), every call answers within the disconnect's own wait, and
// nothing is left registered or open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/page.hpp"
#include "commands/port_forward.hpp"
#include "commands/ssh.hpp"
#include "sftp/transfer.hpp"
#include "ssh/connection.hpp"
#include "ssh/session.hpp"
#include "ssh/sshd_fixture.hpp"
#include "state/app_state.hpp"
#include "support/command_call.hpp"
#include "support/fake_app_handle.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace pelorn::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::run;

// Every command whose connection ends under it answers within the disconnect's own wait for the
// connection's tenants, and a second.
constexpr auto kAnswerWithin = kWindDownWait + 1s;

// How far the end comes after the open: the same tick, then a little later each time, so that the
// end meets the open at each of its steps (the channel's request, its confirmation, the subsystem
// request, the protocol's start).
const std::chrono::microseconds kOffsets[] = {0us, 0us, 200us, 500us, 1000us, 1500us, 2000us, 3000us, 4000us, 5000us};

// Sets off the open, then, after `offset`, the end; with no offset both go from one task of the
// runtime, in the same tick. Answers the open's answer to come.
std::future<bridge::Answer> race(bridge::CommandContext ctx, std::string command, std::string args,
                                 std::chrono::microseconds offset, std::function<void()> end) {
  if (offset > 0us) {
    auto answer = test::start_command(ctx, command, args);
    std::this_thread::sleep_for(offset);
    end();
    return answer;
  }
  std::promise<std::future<bridge::Answer>> opened;
  auto handed = opened.get_future();
  asio::post(util::runtime().io(), [&] {
    auto answer = test::start_command(ctx, command, args);
    end();
    opened.set_value(std::move(answer));
  });
  return handed.get();
}

// Many client connections to a local port, opened over a stretch of time as a browser opens them
// for a page, each sending a byte once connected.
class ClientBurst {
 public:
  ClientBurst(std::uint16_t port, int count, std::chrono::milliseconds over) {
    opener_ = std::thread([=, this] {
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        {
          std::lock_guard lock(mu_);
          fds_.push_back(fd);
        }
        std::this_thread::sleep_for(over / count);
      }
    });
  }
  ~ClientBurst() {
    if (opener_.joinable()) opener_.join();
    for (int fd : fds_) ::close(fd);
  }

  // Waits until every client's connection has ended (the peer's end of stream, a reset, a refusal),
  // reading and discarding what comes; answers how many had not ended within `limit`.
  int still_open_after(std::chrono::milliseconds limit) {
    opener_.join();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::set<int> open(fds_.begin(), fds_.end());
    std::set<int> sent;
    while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> polled;
      for (int fd : open) polled.push_back({fd, static_cast<short>(POLLIN | (sent.contains(fd) ? 0 : POLLOUT)), 0});
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (const pollfd& p : polled) {
        if (p.revents & POLLOUT && !(p.revents & (POLLERR | POLLHUP))) {
          (void)::send(p.fd, "x", 1, MSG_NOSIGNAL);
          sent.insert(p.fd);
        }
        if (!(p.revents & (POLLIN | POLLERR | POLLHUP))) continue;
        char buffer[256];
        const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) open.erase(p.fd);
      }
    }
    return static_cast<int>(open.size());
  }

 private:
  std::thread opener_;
  std::mutex mu_;
  std::vector<int> fds_;
};

class ConnectionEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = test::SshdFixture::load();
    if (fx_.port == 0) GTEST_SKIP() << "PELORN_SSHD_DIR is not set: run through CTest with the sshd fixture";
    server_ = add_server(fx_.port);
  }
  void TearDown() override {
    if (fx_.port == 0) return;
    EXPECT_TRUE(eventually([] { return Connection::live_count() == 0; }, 10s)) << Connection::live_count();
    EXPECT_TRUE(eventually([] { return test::owner_threads() == 0; }, 10s)) << test::owner_threads();
  }

  state::AppState& state() { return app_state_.state(); }
  bridge::CommandContext ctx() { return {state(), app_}; }

  std::string add_server(std::uint16_t port) {
    auto id = test::add_password_server(state(), fx_, port);
    EXPECT_FALSE(id.empty());
    return id;
  }
  // A session of a server on `port` (the fixture's own, or a relay's before it).
  std::string connect(std::uint16_t port = 0) {
    auto c = ctx();
    const std::string server = port ? add_server(port) : server_;
    auto r = run(commands::ssh_connect(c, commands::page_of_call(c), server, 80, 24));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : "";
  }
  std::function<void()> disconnect_of(const std::string& session) {
    return [this, session] { disconnected_ = test::start_command(ctx(), "ssh_disconnect", args(session)); };
  }
  std::function<void()> page_going() {
    return [this] { (void)commands::end_page_work(state(), app_); };
  }
  static std::string args(const std::string& session) { return nlohmann::json{{"sessionId", session}}.dump(); }

  // The answer, or "<no answer>" when none came within the disconnect's wait.
  static std::string answer_of(std::future<bridge::Answer>& answered) {
    if (answered.wait_for(kAnswerWithin) != std::future_status::ready) return "<no answer>";
    return answered.get().body;
  }
  std::string disconnect_answer() { return disconnected_.valid() ? answer_of(disconnected_) : "null"; }

  test::SshdFixture fx_;
  test::TestAppState app_state_;
  test::FakeAppHandle app_;
  std::string server_;
  std::future<bridge::Answer> disconnected_;
};

TEST_F(ConnectionEnd, AnSftpOpenMetByTheEndAnswersAndLeavesNoClient) {
  for (const bool by_page : {false, true}) {
    for (const auto offset : kOffsets) {
      SCOPED_TRACE(testing::Message() << (by_page ? "page going" : "disconnect") << " after " << offset.count() << " µs");
      const std::string session = connect();
      ASSERT_FALSE(session.empty());
      auto opening = race(ctx(), "sftp_open", args(session), offset, by_page ? page_going() : disconnect_of(session));
      const std::string opened = answer_of(opening);
      // Opened before the end (which then closed it), or refused for the end.
      const std::set<std::string> answers = {
          "null",
          "SSH session not found: " + session,
          "channel error: channel error: connection closed",
          "channel error: SFTP error: I/O: connection closed",
          "the page that asked for the SFTP session is gone",
      };
      EXPECT_TRUE(answers.contains(opened)) << opened;
      EXPECT_EQ(disconnect_answer(), "null");
      EXPECT_EQ(state().sftp_sessions().size(), 0u);
      EXPECT_EQ(state().sessions().size(), 0u);
    }
  }
}

TEST_F(ConnectionEnd, AForwardTakingABurstOfClientsClosesEveryClientWithItsConnection) {
  for (const bool by_page : {false, true}) {
    for (const auto after : {0ms, 2ms, 5ms, 10ms, 20ms, 40ms}) {
      test::EchoServer echo;
      SCOPED_TRACE(testing::Message() << (by_page ? "page going" : "disconnect") << " " << after.count()
                                      << " ms into the burst");
      const std::string session = connect();
      ASSERT_FALSE(session.empty());
      const std::string forward = util::random_uuid();
      auto c = ctx();
      ASSERT_TRUE(run(commands::port_forward_start(c, commands::page_of_call(c), session, forward, "127.0.0.1", 0,
                                                   "127.0.0.1", echo.port())));
      const std::uint16_t port = state().forwards().find(forward)->local_endpoint().port();
      ClientBurst burst(port, 300, 40ms);
      std::this_thread::sleep_for(after);
      (by_page ? page_going() : disconnect_of(session))();
      EXPECT_EQ(disconnect_answer(), "null");
      EXPECT_EQ(burst.still_open_after(kAnswerWithin), 0);
      if (!by_page) {
        EXPECT_TRUE(run(commands::port_forward_stop(c, forward)));
      }
      EXPECT_EQ(state().forwards().size(), 0u);
    }
  }
}

// How a transfer's connection ends as it starts: from our side (a disconnect, the page going), when
// the transfer takes its temporary file with it, or in the network, when only the local one goes.
enum class TransferEnd { Disconnect, PageGoing, NetworkCut };

class TransferStart : public ConnectionEnd {
 protected:
  void SetUp() override {
    ConnectionEnd::SetUp();
    if (fx_.port == 0) return;
    const passwd* user = ::getpwnam(fx_.pw_user.c_str());
    ASSERT_NE(user, nullptr);
    remote_ = fs::path(user->pw_dir) / ("end-" + util::random_uuid());
    fs::create_directories(remote_);
    ASSERT_EQ(::chown(remote_.c_str(), user->pw_uid, user->pw_gid), 0);
    const std::string bytes(1 << 20, 'x');
    std::ofstream(local_ / "source", std::ios::binary) << bytes;
    std::ofstream(remote_ / "source", std::ios::binary) << bytes;
    ASSERT_EQ(::chown((remote_ / "source").c_str(), user->pw_uid, user->pw_gid), 0);
  }
  void TearDown() override {
    if (!remote_.empty()) fs::remove_all(remote_);
    ConnectionEnd::TearDown();
  }

  // What a folder holds besides the transfers' source and target.
  static std::vector<std::string> left_in(const fs::path& folder) {
    std::vector<std::string> other;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename() != "source" && entry.path().filename() != "target") other.push_back(entry.path());
    return other;
  }

  void starts_as_it_ends(TransferEnd end) {
    const std::chrono::microseconds offsets[] = {0us, 0us, 500us, 1000us, 2000us, 5000us};
    for (const bool upload : {true, false}) {
      for (const auto offset : offsets) {
        SCOPED_TRACE(testing::Message() << (upload ? "upload" : "download") << ", the end after " << offset.count()
                                        << " µs");
        test::Relay network(fx_.port);
        const std::string session = connect(network.port());
        ASSERT_FALSE(session.empty());
        ASSERT_EQ(test::call_command(ctx(), "sftp_open", args(session)).body, "null");
        const std::string transfer_args =
            upload ? nlohmann::json{{"sessionId", session}, {"localPath", (local_ / "source").string()},
                                    {"remotePath", (remote_ / "target").string()}}
                         .dump()
                   : nlohmann::json{{"sessionId", session}, {"remotePath", (remote_ / "source").string()},
                                    {"localPath", (local_ / "target").string()}}
                         .dump();
        const std::function<void()> ending = end == TransferEnd::Disconnect  ? disconnect_of(session)
                                             : end == TransferEnd::PageGoing ? page_going()
                                                                             : std::function<void()>([&] { network.cut(); });
        auto starting = race(ctx(), upload ? "sftp_upload" : "sftp_download", transfer_args, offset, ending);
        const std::string started = answer_of(starting);
        EXPECT_EQ(disconnect_answer(), "null");
        if (started != "SFTP session not found: " + session) {
          const auto id = nlohmann::json::parse(started, nullptr, false);
          ASSERT_TRUE(id.is_string()) << started;
          // The transfer's last event: done, or its end with the connection.
          const std::string event = sftp::progress_event_name(id.get<std::string>());
          const bool ended = eventually(
              [&] {
                for (const auto& [name, payload] : app_.events()) {
                  if (name != event) continue;
                  const auto p = nlohmann::json::parse(payload);
                  if (p["done"] == true || p.contains("error")) return true;
                }
                return false;
              },
              kAnswerWithin);
          EXPECT_TRUE(ended) << "no last event";
        }
        if (end == TransferEnd::NetworkCut) {
          EXPECT_EQ(test::call_command(ctx(), "ssh_disconnect", args(session)).body, "null");
          // A connection already gone cannot take the upload's temporary file with it.
          for (const auto& left : left_in(remote_)) fs::remove(left);
        }
        EXPECT_EQ(left_in(remote_), std::vector<std::string>{});
        EXPECT_EQ(left_in(local_.path()), std::vector<std::string>{});
        EXPECT_EQ(state().sftp_sessions().size(), 0u);
        EXPECT_EQ(state().sessions().size(), 0u);
      }
    }
  }

  fs::path remote_;
  test::TempDir local_;
};

TEST_F(TransferStart, ATransferStartedAsItsSessionDisconnectsEndsAndTakesItsTemporaryFiles) {
  starts_as_it_ends(TransferEnd::Disconnect);
}

TEST_F(TransferStart, ATransferStartedAsThePageGoesEndsAndTakesItsTemporaryFiles) {
  starts_as_it_ends(TransferEnd::PageGoing);
}

TEST_F(TransferStart, ATransferStartedAsTheNetworkGoesEndsAndTakesItsLocalTemporaryFile) {
  starts_as_it_ends(TransferEnd::NetworkCut);
}

}  // namespace
}  // namespace pelorn::ssh
