// What the backend held for a page that went (a new document replaced it, or its web process
// ended), with live sessions of the private sshd: the page's sessions, SFTP clients, forwards,
// recordings and downloads end, a connection it was still making ends as it completes, and what
// the next page starts is its own.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "bridge/command_table.hpp"
#include "commands/page.hpp"
#include "commands/port_forward.hpp"
#include "commands/recording.hpp"
#include "commands/sftp.hpp"
#include "commands/ssh.hpp"
#include "ssh/connection.hpp"
#include "ssh/status.hpp"
#include "ssh/sshd_fixture.hpp"
#include "state/app_state.hpp"
#include "support/command_call.hpp"
#include "support/env_override.hpp"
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

class PageGone : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = test::SshdFixture::load();
    if (fx_.port == 0) GTEST_SKIP() << "PELORN_SSHD_DIR is not set: run through CTest with the sshd fixture";
  }
  void TearDown() override {
    if (fx_.port == 0) return;
    EXPECT_TRUE(eventually([] { return Connection::live_count() == 0; }, 10s)) << Connection::live_count();
  }

  state::AppState& state() { return app_state_.state(); }
  bridge::CommandContext ctx() { return {state(), app_}; }

  std::string add_server(std::uint16_t port) {
    auto id = test::add_password_server(state(), fx_, port);
    EXPECT_FALSE(id.empty());
    return id;
  }
  Result<std::string> connect(const std::string& server) {
    auto c = ctx();
    return run(commands::ssh_connect(c, commands::page_of_call(c), server, 80, 24));
  }
  std::string write_to(const std::string& session) {
    auto c = ctx();
    auto r = commands::ssh_write(c, session, {'x'});
    return r ? "null" : r.error().text();
  }

  test::SshdFixture fx_;
  test::TempDir data_home_;
  test::EnvOverride xdg_{"XDG_DATA_HOME", data_home_.path().string()};
  test::TestAppState app_state_;
  test::FakeAppHandle app_;
};

TEST_F(PageGone, EndsWhatThePageHeldAndLeavesTheNextPageItsOwn) {
  const std::string server = add_server(fx_.port);
  auto c = ctx();
  auto connected = connect(server);
  ASSERT_TRUE(connected) << connected.error();
  const std::string session = *connected;
  ASSERT_TRUE(run(commands::sftp_open(c, commands::page_of_call(c), session))) << "SFTP";
  test::EchoServer echo;
  ASSERT_TRUE(run(commands::port_forward_start(c, commands::page_of_call(c), session, "forward", "127.0.0.1", 0,
                                               "127.0.0.1", echo.port())));
  const std::uint16_t forward_port = state().forwards().find("forward")->local_endpoint().port();
  ASSERT_EQ(test::exchange(forward_port, "ping", false), "ping");
  auto recording = run(commands::recording_start(c, commands::page_of_call(c), session, 80, 24, std::nullopt));
  ASSERT_TRUE(recording) << recording.error().text();
  const auto download = state().downloads().reserve("model");

  const commands::EndedPageWork ended = commands::end_page_work(state(), app_);
  EXPECT_EQ(ended.sessions, 1u);
  EXPECT_EQ(ended.forwards, 1u);
  EXPECT_EQ(ended.recordings, 1u);
  EXPECT_EQ(ended.downloads, 1u);
  EXPECT_TRUE(download.cancel.raised());
  EXPECT_EQ(state().sessions().size() + state().sftp_sessions().size() + state().forwards().size(), 0u);
  EXPECT_EQ(write_to(session), "session not found: " + session);
  // The connection goes, and what was held of its events with it (the wind-down's last step); the
  // forward's port stops taking connections; the recording is written.
  EXPECT_TRUE(eventually([&] { return app_.dropped(status_event_name(session)); }, 10s));
  EXPECT_TRUE(app_.dropped(data_event_name(session)));
  EXPECT_EQ(Connection::live_count(), 0);
  EXPECT_TRUE(eventually([&] { return test::first_sight(forward_port, 1s) == test::FirstSight::Refused; }, 5s));
  EXPECT_TRUE(eventually([&] { return fs::exists(*recording); }, 5s)) << *recording;

  // What the next page starts is left alone.
  auto next = connect(server);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(state().sessions().size(), 1u);
  EXPECT_EQ(write_to(*next), "null");
  EXPECT_TRUE(run(commands::ssh_disconnect(c, *next)));
}

TEST_F(PageGone, AConnectionThePageWasStillMakingEndsAsItCompletes) {
  // The client waits for the server's greeting until the relay opens, as over a slow network.
  test::Relay gate(fx_.port, test::Relay::Start::Held);
  const std::string server = add_server(gate.port());
  auto connecting = std::async(std::launch::async, [&] { return connect(server); });
  ASSERT_TRUE(eventually([&] { return gate.reached(); }, 5s));

  const commands::EndedPageWork ended = commands::end_page_work(state(), app_);
  EXPECT_EQ(ended.sessions, 0u) << "not registered yet";
  gate.open();
  auto connected = connecting.get();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "the page that asked for the session is gone");
  EXPECT_EQ(state().sessions().size(), 0u);
  EXPECT_TRUE(eventually([] { return Connection::live_count() == 0; }, 10s)) << Connection::live_count();
}

TEST_F(PageGone, WorkAPageAskedForJustBeforeItWentIsEndedEvenWhenItsTaskStartsAfter) {
  const std::string server = add_server(fx_.port);
  struct Case {
    const char* command;
    std::string args;
    const char* answer;
  };
  const Case cases[] = {
      {"ssh_connect", R"({"serverId":")" + server + R"(","cols":80,"rows":24})",
       "the page that asked for the session is gone"},
      {"recording_start", R"({"sessionId":"rec-1","cols":80,"rows":24,"title":null})",
       "IO error: the page that asked for the recording is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The runtime's I/O threads each take one of these before the call's task, which so starts
    // only once the page has gone: there are more of them than the runtime has threads.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 16; ++i) asio::post(util::runtime().io(), [released] { released.wait(); });
    auto answered = test::start_command(ctx(), c.command, c.args);
    (void)commands::end_page_work(state(), app_);
    release.set_value();
    ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
    const bridge::Answer answer = answered.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(state().sessions().size(), 0u);
  EXPECT_FALSE(state().recordings().contains("rec-1"));
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data_home_.path()))
    files += entry.path().extension() == ".cast";
  EXPECT_EQ(files, 0u) << "a recording that recorded nothing was written";
}

}  // namespace
}  // namespace pelorn::ssh
