// Recording a live session of the private sshd: the session's output never reaches the recorder,
// so what the stop writes is the header line alone, and the player accepts it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/page.hpp"
#include "commands/recording.hpp"
#include "commands/ssh.hpp"
#include "ssh/connection.hpp"
#include "ssh/sshd_fixture.hpp"
#include "state/app_state.hpp"
#include "support/asciinema.hpp"
#include "support/env_override.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "util/uuid.hpp"

namespace pelorn::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::run;

// Connects, starts a recording, makes the shell print a marker, stops, then checks the file's
// path, mode and exact text. The steps depend on each other, so most use ASSERT and end the test
// at the first failure.
TEST(RecordingASession, WritesTheHeaderLineOnlyAndThePlayerAcceptsIt) {
  const auto fx = test::SshdFixture::load();
  if (fx.port == 0) GTEST_SKIP() << "PELORN_SSHD_DIR is not set: run through CTest with the sshd fixture";
  test::TempDir data_home;
  // Sends the recording into the temporary folder. Locals are destroyed in reverse order, so the
  // app state goes before the variable is restored and the folder removed.
  test::EnvOverride xdg("XDG_DATA_HOME", data_home.path().string());
  test::TestAppState app_state;
  test::FakeAppHandle app;
  bridge::CommandContext ctx{app_state.state(), app};

  const std::string server = test::add_password_server(ctx.state, fx, fx.port);
  ASSERT_FALSE(server.empty());
  auto connected = run(commands::ssh_connect(ctx, commands::page_of_call(ctx), server, 100, 30));
  ASSERT_TRUE(connected) << connected.error();
  const std::string session = *connected;

  auto started = run(commands::recording_start(ctx, commands::page_of_call(ctx), session, 100, 30, std::nullopt));
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(run(commands::recording_is_active(ctx, session)));

  const std::string data_event = "ssh://data/" + session;
  // Joins the payloads, each a JSON array of byte values, so a marker split across two events is
  // still found.
  auto output = [&] {
    std::string out;
    for (const auto& [name, payload] : app.events())
      if (name == data_event)
        for (int b : nlohmann::json::parse(payload)) out.push_back(static_cast<char>(b));
    return out;
  };
  // The terminal's echo of the typed line holds R$((40+2))D; only a shell that evaluated it prints
  // R42D. Waiting for that proves output flowed while the recording was active.
  const std::string typed = "echo R$((40+2))D\n";
  ASSERT_TRUE(commands::ssh_write(ctx, session, std::vector<std::uint8_t>(typed.begin(), typed.end())));
  ASSERT_TRUE(eventually([&] { return output().find("R42D") != std::string::npos; })) << output();

  auto stopped = run(commands::recording_stop(ctx, session));
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(*stopped, *started);
  EXPECT_FALSE(run(commands::recording_is_active(ctx, session)));

  const fs::path file = *stopped;
  EXPECT_EQ(file.parent_path(), data_home / "pelorn" / "recordings");
  // The first 15 characters are skipped unchecked; the rest must be a dash, the session id's first
  // 8 characters and the extension.
  EXPECT_EQ(file.filename().string().substr(15), "-" + session.substr(0, 8) + ".cast");
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string text = test::read_file(file);
  // The parser throws on anything after the first JSON value, so an event line below the header
  // would fail here.
  const auto header = nlohmann::json::parse(text);
  // The timestamp is taken from the file itself; everything else, key order and final newline
  // included, must match byte for byte.
  EXPECT_EQ(text, R"({"version":2,"width":100,"height":30,"timestamp":)" + header["timestamp"].dump() + "}\n");
  const auto played = test::asciinema_cat(file);
  EXPECT_EQ(played.exit_code, 0) << played.output;

  ASSERT_TRUE(run(commands::ssh_disconnect(ctx, session)));
  EXPECT_TRUE(eventually([] { return Connection::live_count() == 0; }, 5s));
}

}  // namespace
}  // namespace pelorn::ssh
