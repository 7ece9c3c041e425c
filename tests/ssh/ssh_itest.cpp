// SSH sessions against the private OpenSSH sshd of the CTest fixture (tests/fixtures/sshd-fixture.sh):
// host keys, every authentication form, the session's input, output and size, disconnect, the
// connection test and the shared bastion connection.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/command_table.hpp"
#include "commands/page.hpp"
#include "commands/ssh.hpp"
#include "ssh/auth.hpp"
#include "ssh/bastion.hpp"
#include "ssh/connection.hpp"
#include "ssh/registry.hpp"
#include "state/app_state.hpp"
#include "storage/secret_store.hpp"
#include "ssh/sshd_fixture.hpp"
#include "storage/server_secrets.hpp"
#include "support/env_override.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_credential_store.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace pelorn::ssh {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using namespace std::chrono_literals;

using Fixture = test::SshdFixture;
using test::read_file;
using test::run;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What `seq -w 1 N` prints through a terminal, for N of five digits.
std::string seq_lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%05d\r\n", i);
    out += line;
  }
  return out;
}

class SshSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = Fixture::load();
    if (fx_.port == 0) GTEST_SKIP() << "PELORN_SSHD_DIR is not set: run through CTest with the sshd fixture";
  }

  // Every connection ends with its sessions (hop pumps and channel tasks included), before the
  // state and the handle they use go away.
  void TearDown() override {
    if (fx_.port == 0) return;
    EXPECT_TRUE(eventually([] { return Connection::live_count() == 0; }, 5s)) << Connection::live_count();
  }

  bridge::CommandContext ctx() { return bridge::CommandContext{app_state_.state(), app_}; }
  state::AppState& state() { return app_state_.state(); }

  std::string add_server(const std::string& host, std::uint16_t port, const std::string& user,
                         const std::string& auth_type, std::optional<std::string> password,
                         std::optional<std::string> key_path = std::nullopt,
                         std::optional<std::string> proxy_id = std::nullopt) {
    const std::string id = util::random_uuid();
    std::optional<storage::Blob> password_enc;
    // An earlier version's plain column: read as it is while no master password is set.
    if (password) password_enc = storage::Blob(password->begin(), password->end());
    auto lock = state().lock_db();
    auto r = lock.db().execute(
        "INSERT INTO servers (id, name, host, port, username, auth_type, password_enc, key_path, proxy_id, "
        "created_at, updated_at) VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'x', 'x')",
        {id, host, port, user, auth_type, password_enc, key_path, proxy_id});
    EXPECT_TRUE(r.ok());
    return id;
  }

  std::string connect(const std::string& server_id, std::uint32_t cols = 80, std::uint32_t rows = 24) {
    auto ctx_ = ctx();
    auto r = run(commands::ssh_connect(ctx_, commands::page_of_call(ctx_), server_id, cols, rows));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : std::string();
  }

  std::string test_connection(std::string host, std::uint16_t port, std::string user, std::string auth_type,
                              std::optional<std::string> password, std::optional<std::string> key_path = std::nullopt,
                              std::optional<std::string> passphrase = std::nullopt) {
    auto ctx_ = ctx();
    auto r = run(commands::ssh_test(ctx_, host, port, user, auth_type, password, key_path, passphrase));
    return r.ok() ? r.value() : r.error();
  }

  std::string disconnect(const std::string& id) {
    auto ctx_ = ctx();
    auto r = run(commands::ssh_disconnect(ctx_, id));
    return r.ok() ? "null" : r.error().text();
  }

  // Page-style input: one call per byte through the command table, without waiting in between.
  void type(const std::string& session_id, const std::string& text) {
    auto ctx_ = ctx();
    for (unsigned char c : text) {
      auto args = bridge::parse_json(nlohmann::json{{"sessionId", session_id}, {"data", {int(c)}}}.dump());
      ASSERT_TRUE(args.ok());
      bridge::invoke_handler(bridge::command_table(), ctx_, "ssh_write", std::move(args).value(),
                             [](bridge::Answer a) { EXPECT_TRUE(a.ok) << a.body; });
    }
  }

  std::string output(const std::string& session_id) {
    std::string out;
    for (const auto& [name, payload] : app_.events())
      if (name == "ssh://data/" + session_id)
        for (int b : nlohmann::json::parse(payload)) out.push_back(static_cast<char>(b));
    return out;
  }

  std::vector<nlohmann::json> statuses(const std::string& session_id) {
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : app_.events())
      if (name == "ssh://status/" + session_id) out.push_back(nlohmann::json::parse(payload));
    return out;
  }

  bool output_has(const std::string& id, const std::string& text, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return output(id).find(text) != std::string::npos; }, limit);
  }

  struct KnownHost {
    std::string key_type, first_seen, last_seen;
  };
  std::vector<KnownHost> known_hosts(const std::string& host, std::uint16_t port) {
    auto lock = state().lock_db();
    auto rows = lock.db().query_all("SELECT key_type, first_seen, last_seen FROM known_hosts WHERE host = ?1 AND port = ?2",
                                    {host, port}, [](const storage::Row& r) {
                                      return KnownHost{r.text(0), r.text(1), r.text(2)};
                                    });
    return rows.ok() ? rows.value() : std::vector<KnownHost>{};
  }

  Fixture fx_;
  test::TestAppState app_state_;
  test::FakeAppHandle app_;
};

TEST_F(SshSessionTest, PasswordSessionCarriesInputOutputSizeAndEnds) {
  const std::string server = add_server("127.0.0.1", fx_.port, fx_.pw_user, "password", fx_.pw_pass);
  const std::string id = connect(server);
  ASSERT_FALSE(id.empty());

  auto st = statuses(id);
  ASSERT_GE(st.size(), 2u);
  EXPECT_EQ(st.front().dump(), R"({"message":"connecting...","status":"connecting"})");
  EXPECT_EQ(st.back()["status"], "connected");
  EXPECT_EQ(st.back()["message"], fx_.pw_user + "@127.0.0.1:" + std::to_string(fx_.port));

  auto first = known_hosts("127.0.0.1", fx_.port);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first_seen, first[0].last_seen);

  // Keystrokes sent one call each must reach the shell in order, or these commands break.
  type(id, "stty size; echo M$((40+2))K\n");
  ASSERT_TRUE(output_has(id, "M42K")) << output(id);
  EXPECT_NE(output(id).find("24 80"), std::string::npos);

  {
    auto ctx_ = ctx();
    ASSERT_TRUE(commands::ssh_resize(ctx_, id, 100, 30).ok());
  }
  type(id, "stty size; echo M$((40+3))K\n");
  ASSERT_TRUE(output_has(id, "M43K")) << output(id);
  EXPECT_NE(output(id).find("30 100"), std::string::npos);

  // A burst of output arrives whole and in order.
  type(id, "seq -w 1 20000; echo M$((40+4))K\n");
  ASSERT_TRUE(output_has(id, "M44K", 20s));
  EXPECT_NE(output(id).find(seq_lines(20000)), std::string::npos);

  type(id, "exit 3\n");
  ASSERT_TRUE(eventually([&] {
    auto s = statuses(id);
    return s.back()["status"] == "exited" || s.back()["status"] == "disconnected";
  }));
  auto end = statuses(id).back();
  if (end["status"] == "exited") EXPECT_EQ(end["message"], "exit code: 3");
  else EXPECT_EQ(end["message"], "connection closed");
  {
    auto ctx_ = ctx();
    auto w = commands::ssh_write(ctx_, id, {'x'});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text(), "session already disconnected");
  }
  EXPECT_EQ(disconnect(id), "null");
  EXPECT_EQ(disconnect(id), "session not found: " + id);
  EXPECT_EQ(state().sessions().size(), 0u);

  // A reconnect keeps the first contact's time; a disconnect of a live shell says "by application".
  const size_t disconnects_before = count_of(fx_.log(), "Received disconnect from 127.0.0.1");
  const std::string again = connect(server);
  ASSERT_FALSE(again.empty());
  auto second = known_hosts("127.0.0.1", fx_.port);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].first_seen, first[0].first_seen);
  EXPECT_NE(second[0].last_seen, first[0].last_seen);
  ASSERT_TRUE(output_has(again, "$"));
  EXPECT_EQ(disconnect(again), "null");
  ASSERT_TRUE(eventually([&] { return count_of(fx_.log(), "Received disconnect from 127.0.0.1") > disconnects_before; }));
  const std::string log = fx_.log();
  EXPECT_NE(log.find(":11: Bye Bye", log.rfind("Received disconnect from 127.0.0.1")), std::string::npos);
}

TEST_F(SshSessionTest, OutputWaitsWhileThePageLagsBehind) {
  const std::string id = connect(add_server("127.0.0.1", fx_.port, fx_.pw_user, "password", fx_.pw_pass));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(output_has(id, "$"));
  const size_t before = output(id).size();

  app_.queued_bytes = 64 << 20;
  type(id, "seq -w 1 30000; echo M$((40+5))K\n");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(output(id).size(), before) << "nothing is read while the page is behind";

  app_.queued_bytes = 0;
  ASSERT_TRUE(output_has(id, "M45K", 20s));
  EXPECT_NE(output(id).find(seq_lines(30000)), std::string::npos) << "held back, not lost";
  EXPECT_EQ(disconnect(id), "null");
}

// While the page has not yet taken the session's last event, output gathers into the next one
// instead of making an event per packet; it goes as soon as the page has taken that event, with no
// further output to push it, and ahead of the session's end.
TEST_F(SshSessionTest, OutputGathersUntilThePageTakesTheLastEvent) {
  const std::string id = connect(add_server("127.0.0.1", fx_.port, fx_.pw_user, "password", fx_.pw_pass));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(output_has(id, "$"));
  const auto data_events = [&] {
    return std::ranges::count_if(app_.events(), [&](const auto& e) { return e.first == "ssh://data/" + id; });
  };
  const auto before = data_events();

  app_.event_waiting = true;
  // Lines in several packets, well short of an event's size.
  type(id, "for i in 1 2 3 4 5; do seq -w 1 10000 | head -n 400; sleep 0.05; done; echo M$((40+8))K\n");
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(data_events(), before) << "nothing goes while the last event waits";

  app_.event_waiting = false;
  ASSERT_TRUE(output_has(id, "M48K", 5s));
  EXPECT_EQ(data_events(), before + 1) << "what gathered went as one event";
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += seq_lines(400);
  EXPECT_NE(output(id).find(lines), std::string::npos) << "gathered whole and in order";

  app_.event_waiting = true;
  type(id, "seq -w 1 10000 | head -n 300; exit 4\n");
  ASSERT_TRUE(eventually([&] { return !statuses(id).empty() && statuses(id).back()["status"] != "connected"; }));
  EXPECT_NE(output(id).rfind(seq_lines(300)), output(id).find(lines)) << "the output before the end is not left behind";
  app_.event_waiting = false;
  EXPECT_EQ(disconnect(id), "null");
}

// The page holds back only the session whose terminal is far behind: another session's output
// still comes meanwhile, the held one's arrives whole once the page lets go, and a held session
// still ends.
TEST_F(SshSessionTest, AHeldSessionLeavesTheOthersFlowing) {
  const std::string server = add_server("127.0.0.1", fx_.port, fx_.pw_user, "password", fx_.pw_pass);
  const std::string held = connect(server);
  const std::string other = connect(server);
  ASSERT_FALSE(held.empty());
  ASSERT_FALSE(other.empty());
  ASSERT_TRUE(output_has(held, "$"));
  ASSERT_TRUE(output_has(other, "$"));
  const size_t before = output(held).size();

  app_.hold("ssh://data/" + held, true);
  type(held, "seq -w 1 30000; echo M$((40+6))K\n");
  type(other, "echo M$((40+7))K\n");
  ASSERT_TRUE(output_has(other, "M47K")) << "the other session's output comes meanwhile";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(output(held).size(), before) << "nothing of the held session is read";

  app_.hold("ssh://data/" + held, false);
  ASSERT_TRUE(output_has(held, "M46K", 20s));
  EXPECT_NE(output(held).find(seq_lines(30000)), std::string::npos) << "held back, not lost or reordered";

  app_.hold("ssh://data/" + held, true);
  type(held, "seq 1 1000000\n");
  EXPECT_EQ(disconnect(held), "null");
  EXPECT_EQ(disconnect(other), "null");
  // TearDown: every connection ended, the held one's too.
}

// libssh widens the window after any read that finds it low, whatever it already holds unread: a
// task that takes a piece whenever the page has room would let the whole flood into memory while
// the page lags. The server may run ahead of the page by about a window, not by the flood.
TEST_F(SshSessionTest, ALaggingPageKeepsTheServerWaiting) {
  const std::string id = connect(add_server("127.0.0.1", fx_.port, fx_.pw_user, "password", fx_.pw_pass));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(output_has(id, "$"));
  constexpr size_t kFlood = 32 << 20;
  constexpr size_t kAhead = 5 << 20;  // a window here and at the server, the pty, the pipes
  const fs::path done = fs::path("/tmp") / ("pelorn-flood-" + util::random_uuid());
  auto data_bytes = [&] {
    size_t n = 0;
    for (const auto& [name, payload] : app_.events())
      if (name == "ssh://data/" + id && payload != "[]") n += std::count(payload.begin(), payload.end(), ',') + 1;
    return n;
  };

  app_.queued_bytes = 64 << 20;
  type(id, "head -c " + std::to_string(kFlood) + " /dev/zero | tr '\\0' 0; touch " + done.string() + "\n");
  std::optional<size_t> taken_when_done;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (fs::exists(done)) {
      taken_when_done = data_bytes();
      break;
    }
    // One turn of a slow page: room until the task's next output arrives, then behind again
    // while the server fills what it was allowed.
    const size_t seen = app_.event_count();
    app_.queued_bytes = 0;
    for (auto wait = std::chrono::steady_clock::now() + 2s; app_.event_count() == seen && std::chrono::steady_clock::now() < wait;)
      std::this_thread::yield();
    app_.queued_bytes = 64 << 20;
    std::this_thread::sleep_for(20ms);
  }
  app_.queued_bytes = 0;
  ASSERT_TRUE(taken_when_done) << "the flood never ended";
  EXPECT_GE(*taken_when_done + kAhead, kFlood) << "the shell finished while the page had taken " << *taken_when_done;
  EXPECT_EQ(disconnect(id), "null");
  fs::remove(done);
}

TEST_F(SshSessionTest, UnknownSessionsAndServers) {
  auto ctx_ = ctx();
  EXPECT_EQ(commands::ssh_write(ctx_, "nope", {}).error().text(), "session not found: nope");
  EXPECT_EQ(commands::ssh_resize(ctx_, "nope", 0, 0).error().text(), "session not found: nope");
  EXPECT_EQ(disconnect("nope"), "session not found: nope");
  auto r = run(commands::ssh_connect(ctx_, commands::page_of_call(ctx_), "missing", 80, 24));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SQLite error: Query returned no rows");
  EXPECT_TRUE(app_.events().empty());
}

// The page learns a session's id only from its connect's answer and lets it go with its disconnect:
// what the backend holds for a session's events until a listener comes, nobody can come for once
// the connect failed, or once the session ended before the page listened (its tab was closed while
// it connected). Each such session would keep its statuses and its banner for the rest of the run.
TEST_F(SshSessionTest, NothingIsKeptForTheEventsOfASessionThePageCannotHear) {
  const std::string good = add_server("127.0.0.1", fx_.port, fx_.pw_user, "password", fx_.pw_pass);
  const std::string wrong = add_server("127.0.0.1", fx_.port, fx_.pw_user, "password", "not the password");
  const std::string keyless = add_server("127.0.0.1", fx_.port, fx_.key_user, "key", std::nullopt);

  // The sessions whose events came since `before` events had been emitted.
  auto sessions_since = [&](size_t before) {
    std::vector<std::string> ids;
    const auto events = app_.events();
    for (size_t i = before; i < events.size(); ++i) {
      const std::string& name = events[i].first;
      if (!name.starts_with("ssh://status/")) continue;
      std::string id = name.substr(std::string("ssh://status/").size());
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    return ids;
  };

  struct Case {
    std::string what, server;
    bool connects;
  };
  for (const Case& c : {Case{"a refused password", wrong, false}, Case{"a key login without a key", keyless, false},
                        Case{"a session ended before anyone listened", good, true}}) {
    SCOPED_TRACE(c.what);
    const size_t before = app_.event_count();
    auto ctx_ = ctx();
    auto r = run(commands::ssh_connect(ctx_, commands::page_of_call(ctx_), c.server, 80, 24));
    ASSERT_EQ(r.ok(), c.connects) << (r.ok() ? r.value() : r.error());
    if (c.connects) {
      ASSERT_TRUE(output_has(r.value(), "$"));
      EXPECT_EQ(disconnect(r.value()), "null");
    }
    const auto ids = sessions_since(before);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(app_.dropped("ssh://status/" + ids[0]));
    EXPECT_TRUE(app_.dropped("ssh://data/" + ids[0]));
  }
}

// What a connection would be told of a text with a NUL in it, named by its field.
std::string nul_refusal(const std::string& field) {
  return "connection failed: the " + field + " holds a NUL byte, and a connection would take only what comes before it";
}

// Key text as pasted from an indented document.
std::string indented(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size() - 1);
    out += "    " + text.substr(at, end + 1 - at);
    at = end + 1;
  }
  return out;
}

TEST_F(SshSessionTest, ConnectionTestAuthenticatesEveryKeyFormAndNamesFailures) {
  const std::string h = "127.0.0.1";
  const std::string encrypted_text = read_file(fx_.key("ed25519_openssh_enc"));
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string auth_type;
    std::optional<std::string> password, key_path, passphrase;
    std::string expect;
    std::optional<std::string> host = {}, user = {};  // other than the fixture's
  };
  const Case cases[] = {
      {"password", "password", fx_.pw_pass, {}, {}, "ok"},
      {"unknown type is password", "Password", fx_.pw_pass, {}, {}, "ok"},
      {"wrong password", "password", "wrong", {}, {}, "authentication failed: password rejected"},
      {"no password", "password", {}, {}, {}, "authentication failed: password rejected"},
      {"openssh ed25519", "key", {}, fx_.key("ed25519_openssh"), {}, "ok"},
      {"openssh ed25519 encrypted", "key", {}, fx_.key("ed25519_openssh_enc"), fx_.key_pass, "ok"},
      {"openssh rsa", "key", {}, fx_.key("rsa_openssh"), {}, "ok"},
      {"pkcs1 rsa", "key", {}, fx_.key("rsa_pkcs1"), {}, "ok"},
      {"pkcs1 rsa encrypted", "key", {}, fx_.key("rsa_pkcs1_enc"), fx_.key_pass, "ok"},
      {"pkcs8 rsa", "key", {}, fx_.key("rsa_pkcs8"), {}, "ok"},
      {"pkcs8 rsa encrypted", "key", {}, fx_.key("rsa_pkcs8_enc"), fx_.key_pass, "ok"},
      {"sec1 ecdsa", "key", {}, fx_.key("ecdsa_sec1"), {}, "ok"},
      {"pkcs8 ecdsa encrypted", "key", {}, fx_.key("ecdsa_pkcs8_enc"), fx_.key_pass, "ok"},
      {"pkcs8 ed25519", "key", {}, fx_.key("ed25519_pkcs8"), {}, "ok"},
      {"pkcs8 ed25519 encrypted", "key", {}, fx_.key("ed25519_pkcs8_enc"), fx_.key_pass, "ok"},
      {"pasted key text", "key", {}, encrypted_text, fx_.key_pass, "ok"},
      {"encrypted key, no passphrase", "key", {}, fx_.key("rsa_pkcs8_enc"), {},
       "key error: the private key is encrypted and no passphrase was given"},
      {"encrypted openssh key, wrong passphrase", "key", {}, fx_.key("ed25519_openssh_enc"), "wrong",
       "key error: wrong passphrase for the encrypted private key"},
      {"encrypted pem key, wrong passphrase", "key", {}, fx_.key("rsa_pkcs1_enc"), "wrong",
       "key error: wrong passphrase for the encrypted private key"},
      {"encrypted pkcs8 ed25519 key, wrong passphrase", "key", {}, fx_.key("ed25519_pkcs8_enc"), "wrong",
       "key error: wrong passphrase for the encrypted private key"},
      {"encrypted pkcs8 ed25519 key, no passphrase", "key", {}, fx_.key("ed25519_pkcs8_enc"), {},
       "key error: the private key is encrypted and no passphrase was given"},
      {"key path under ~/", "key", {}, "~/keys/ed25519_openssh", {}, "ok"},
      {"missing key file", "key", {}, fx_.key("absent"), {}, "key file not found: " + fx_.key("absent")},
      {"public key file", "key", {}, fx_.key("rsa_pkcs8.pub"), {},
       "key file is a public key: " + fx_.key("rsa_pkcs8.pub") + "; its private key is the file beside it: " +
           fx_.key("rsa_pkcs8")},
      {"key type without key", "key", {}, {}, {}, "no key path"},
      // Indented as pasted from a document: OpenSSL finds PEM's lines only at the start of a line.
      {"indented pkcs8 key text", "key", {}, indented(read_file(fx_.key("rsa_pkcs8_enc"))), fx_.key_pass, "ok"},
      {"indented pkcs1 key text", "key", {}, indented(read_file(fx_.key("rsa_pkcs1_enc"))), fx_.key_pass, "ok"},
      // Refused before anything is resolved or sent: what follows the NUL would not be what is tested.
      {"a NUL in the host", "password", fx_.pw_pass, {}, {}, nul_refusal("host"), "127.0.0.1\0evil.example"s},
      {"a NUL in the user name", "password", fx_.pw_pass, {}, {}, nul_refusal("user name"), {},
       fx_.pw_user + "\0root"s},
      {"a NUL in the key path", "key", {}, fx_.key("ed25519_openssh") + "\0.pub"s, {}, nul_refusal("key path")},
  };
  // The fixture's folder stands in for the home folder, with its keys in keys/.
  test::EnvOverride home("HOME", fx_.dir.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string user = c.user.value_or(c.auth_type == "key" ? fx_.key_user : fx_.pw_user);
    EXPECT_EQ(test_connection(c.host.value_or(h), fx_.port, user, c.auth_type, c.password, c.key_path, c.passphrase),
              c.expect);
  }
}

// A key is decoded for as long as its key derivation asks, seconds for a key written with many
// bcrypt rounds. While as many such logins as there are I/O threads decode their keys, a password
// login answers at once, and each key login then goes on to log in.
TEST_F(SshSessionTest, LoginsGoOnWhileKeysAreDecoded) {
  test::TempDir dir;
  const std::string slow_key = (dir.path() / "slow").string();
  fs::copy_file(fx_.key("ed25519_openssh_enc"), slow_key);
  ASSERT_EQ(std::system(("ssh-keygen -q -p -a 256 -P '" + fx_.key_pass + "' -N '" + fx_.key_pass + "' -f " + slow_key)
                            .c_str()),
            0);
  auto ctx_ = ctx();
  auto start = [&](std::string user, std::string auth_type, std::optional<std::string> password,
                   std::optional<std::string> key_path, std::optional<std::string> passphrase) {
    return asio::co_spawn(util::runtime().io(),
                          detail::as_optional(commands::ssh_test(ctx_, "127.0.0.1", fx_.port, std::move(user),
                                                                 std::move(auth_type), std::move(password),
                                                                 std::move(key_path), std::move(passphrase))),
                          asio::use_future);
  };
  std::vector<decltype(start("", "", {}, {}, {}))> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(start(fx_.key_user, "key", {}, slow_key, fx_.key_pass));
  std::this_thread::sleep_for(200ms);
  auto password = start(fx_.pw_user, "password", fx_.pw_pass, {}, {});
  ASSERT_EQ(password.wait_for(20s), std::future_status::ready);
  const auto answered = password.get();
  ASSERT_TRUE(answered && answered->ok()) << (answered ? answered->error() : "no answer");
  for (auto& key : keys) EXPECT_EQ(key.wait_for(0s), std::future_status::timeout) << "the password login waited";
  for (auto& key : keys) {
    ASSERT_EQ(key.wait_for(kKeyDecodeTimeout + 5s), std::future_status::ready);
    const auto logged_in = key.get();
    ASSERT_TRUE(logged_in);
    EXPECT_EQ(logged_in->ok() ? logged_in->value() : logged_in->error(), "ok");
  }
}

TEST_F(SshSessionTest, ConnectionTestReportsUnreachableHosts) {
  // A listener that accepts (through its backlog) and never speaks.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto silent_port = ntohs(addr.sin_port);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test_connection("127.0.0.1", silent_port, fx_.pw_user, "password", fx_.pw_pass),
            "connection timed out (10s)");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);

  // Through ssh_connect the same wait carries the connection prefix and an "error" status.
  const std::string server = add_server("127.0.0.1", silent_port, fx_.pw_user, "password", fx_.pw_pass);
  auto ctx_ = ctx();
  auto r = run(commands::ssh_connect(ctx_, commands::page_of_call(ctx_), server, 80, 24));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "connection failed: connection timed out (10s)");
  EXPECT_EQ(app_.events().back().second,
            R"j({"message":"connection failed: connection timed out (10s)","status":"error"})j");
  ::close(silent);

  // The listener is gone: refused at once.
  EXPECT_EQ(test_connection("127.0.0.1", silent_port, fx_.pw_user, "password", fx_.pw_pass),
            "connection failed: libssh error: Connection refused");
  EXPECT_EQ(test_connection("no-such-host..invalid", 22, fx_.pw_user, "password", fx_.pw_pass).rfind(
                "connection failed: libssh error: ", 0),
            0u);
}

// The port is a u32 as the page sends it: past 65535 the test runs and fails as a connection does.
TEST_F(SshSessionTest, ConnectionTestTakesAnyU32Port) {
  struct Case {
    const char* label;
    nlohmann::json port;
    std::string expect;
  };
  const Case cases[] = {
      {"one past u16", 65536, "connection failed: invalid port 65536"},
      {"u32 max", 4294967295u, "connection failed: invalid port 4294967295"},
      {"past u32", 4294967296ull,
       "invalid args `port` for command `ssh_test`: invalid value: integer `4294967296`, expected u32"},
  };
  auto ctx_ = ctx();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    nlohmann::json args{{"host", "127.0.0.1"}, {"port", c.port}, {"username", fx_.pw_user}, {"authType", "password"}};
    auto parsed = bridge::parse_json(args.dump());
    ASSERT_TRUE(parsed.ok());
    std::promise<bridge::Answer> answered;
    auto answer = answered.get_future();
    bridge::invoke_handler(bridge::command_table(), ctx_, "ssh_test", std::move(parsed).value(),
                           [&](bridge::Answer a) { answered.set_value(std::move(a)); });
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const bridge::Answer a = answer.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.expect);
  }
}

// An sshd of the fixture's script in a folder of its own, with the fixture's client keys and the
// script's switches (PELORN_SSHD_*) given per start.
class OwnSshd {
 public:
  explicit OwnSshd(const Fixture& fx) : keys_(fx.dir / "keys"), dir_(tmp_.path() / "sshd") {
    // sshd reads each user's authorized keys as that user.
    fs::permissions(tmp_.path(), fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec,
                    fs::perm_options::add);
  }
  ~OwnSshd() { stop(); }
  OwnSshd(const OwnSshd&) = delete;
  OwnSshd& operator=(const OwnSshd&) = delete;

  // Starts on `port` (0: a free one, kept for later starts).
  bool start(const std::map<std::string, std::string>& switches = {}) {
    ::setenv("PELORN_SSHD_CLIENT_KEYS", keys_.c_str(), 1);
    for (const auto& [name, value] : switches) ::setenv(name.c_str(), value.c_str(), 1);
    const int started = std::system(
        (std::string(PELORN_SSHD_FIXTURE) + " start " + dir_.string() + " " + std::to_string(port_) + " >/dev/null")
            .c_str());
    for (const auto& [name, value] : switches) ::unsetenv(name.c_str());
    if (started != 0) return false;
    port_ = static_cast<std::uint16_t>(std::stoi(read_file(dir_ / "port")));
    return true;
  }
  bool stop() { return std::system((std::string(PELORN_SSHD_FIXTURE) + " stop " + dir_.string() + " >/dev/null").c_str()) == 0; }
  // The next start presents new host keys of every type.
  void forget_host_keys() {
    for (const char* t : {"ed25519", "ecdsa", "rsa"}) {
      fs::remove(dir_ / (std::string("ssh_host_") + t + "_key"));
      fs::remove(dir_ / (std::string("ssh_host_") + t + "_key.pub"));
    }
  }
  void clear_log() { fs::remove(dir_ / "sshd.log"); }
  // Lets `user` log in with the public key in `pub` under authorized_keys `options`, until the next start.
  void authorize(const std::string& user, const std::string& options, const fs::path& pub) {
    std::ofstream(dir_ / "authorized_keys" / user, std::ios::app) << options << ' ' << read_file(pub);
  }
  std::string log() const { return read_file(dir_ / "sshd.log"); }
  std::uint16_t port() const { return port_; }

 private:
  test::TempDir tmp_;
  fs::path keys_;
  fs::path dir_;
  std::uint16_t port_ = 0;
};

// What a server that was refused before authentication wrote: no login attempt of any kind.
void expect_no_login_attempt(const std::string& log) {
  EXPECT_EQ(log.find("password"), std::string::npos) << log;
  EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("Partial"), std::string::npos) << log;
}

TEST_F(SshSessionTest, ChangedHostKeyIsRefusedBeforeAnyCredential) {
  OwnSshd sshd(fx_);
  ASSERT_TRUE(sshd.start());
  const std::uint16_t port = sshd.port();

  EXPECT_EQ(test_connection("127.0.0.1", port, fx_.pw_user, "password", fx_.pw_pass), "ok");
  ASSERT_EQ(known_hosts("127.0.0.1", port).size(), 1u);

  // The same address comes back with new host keys of every type.
  ASSERT_TRUE(sshd.stop());
  sshd.forget_host_keys();
  sshd.clear_log();
  ASSERT_TRUE(sshd.start());

  const std::string answer = test_connection("127.0.0.1", port, fx_.pw_user, "password", fx_.pw_pass);
  EXPECT_EQ(answer.rfind("connection failed: host key mismatch: the ", 0), 0u) << answer;
  EXPECT_NE(answer.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << answer;
  EXPECT_EQ(known_hosts("127.0.0.1", port).size(), 1u);
  std::this_thread::sleep_for(300ms);
  expect_no_login_attempt(sshd.log());
}

// A host that now presents only a key of another type than the one recorded (an ed25519 key
// replaced by an RSA one) fails the key exchange, as offered only the recorded type; that failure
// reads as the changed host key it is, through the connection test and a catalogued server alike.
TEST_F(SshSessionTest, HostWithoutItsRecordedKeyTypeIsRefusedAsChanged) {
  OwnSshd sshd(fx_);
  ASSERT_TRUE(sshd.start({{"PELORN_SSHD_HOST_KEY_TYPES", "ed25519"}}));
  const std::uint16_t port = sshd.port();
  EXPECT_EQ(test_connection("127.0.0.1", port, fx_.pw_user, "password", fx_.pw_pass), "ok");
  ASSERT_EQ(known_hosts("127.0.0.1", port).size(), 1u);
  EXPECT_EQ(known_hosts("127.0.0.1", port)[0].key_type, "ssh-ed25519");

  ASSERT_TRUE(sshd.stop());
  sshd.clear_log();
  ASSERT_TRUE(sshd.start({{"PELORN_SSHD_HOST_KEY_TYPES", "rsa"}}));
  const std::string expected = "connection failed: host key mismatch: 127.0.0.1:" + std::to_string(port) +
                               " no longer presents the ssh-ed25519 host key recorded for it (it offers ssh-rsa); "
                               "its host key may have been replaced";
  EXPECT_EQ(test_connection("127.0.0.1", port, fx_.pw_user, "password", fx_.pw_pass), expected);

  const std::string server = add_server("127.0.0.1", port, fx_.pw_user, "password", fx_.pw_pass);
  auto ctx_ = ctx();
  auto r = run(commands::ssh_connect(ctx_, commands::page_of_call(ctx_), server, 80, 24));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), expected);
  EXPECT_EQ(nlohmann::json::parse(app_.events().back().second)["message"], expected);

  // Nothing new is recorded, and the server saw no login.
  ASSERT_EQ(known_hosts("127.0.0.1", port).size(), 1u);
  EXPECT_EQ(known_hosts("127.0.0.1", port)[0].key_type, "ssh-ed25519");
  std::this_thread::sleep_for(300ms);
  expect_no_login_attempt(sshd.log());
}

// A server that wants two methods in one login accepts the first and asks for the other; one
// login here offers one method, and the answer says so instead of calling the accepted key
// rejected.
TEST_F(SshSessionTest, PartialSuccessSaysWhichFurtherMethodTheServerWants) {
  OwnSshd sshd(fx_);
  ASSERT_TRUE(sshd.start({{"PELORN_SSHD_AUTH_METHODS", "publickey,password password,publickey"}}));
  struct Case {
    const char* label;
    std::string auth_type;
    std::optional<std::string> password, key_path;
    std::string expect, logged;
  };
  const Case cases[] = {
      {"key first", "key", {}, fx_.key("ed25519_openssh"),
       "authentication failed: the server accepted the key but asks for a further method (password) in the same "
       "login, which Pelorn does not offer",
       "Partial publickey for " + fx_.pw_user},
      {"password first", "password", fx_.pw_pass, {},
       "authentication failed: the server accepted the password but asks for a further method (publickey) in the "
       "same login, which Pelorn does not offer",
       "Partial password for " + fx_.pw_user},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(test_connection("127.0.0.1", sshd.port(), fx_.pw_user, c.auth_type, c.password, c.key_path), c.expect);
    EXPECT_TRUE(eventually([&] { return sshd.log().find(c.logged) != std::string::npos; })) << sshd.log();
  }
}

// A server that turns the method away unchecked (it is not among the methods its answer lists)
// is named with what it accepts instead; a credential it checked and refused is still rejected,
// and a DSA key is never offered. The connection test, a catalogued server and a bastion log in
// through the same code.
TEST_F(SshSessionTest, AMethodTheServerDoesNotTakeIsNamedWithWhatItAccepts) {
  // A key none of the fixture's users has, and a DSA key.
  test::TempDir own_keys;
  const std::string stranger = (own_keys / "stranger").string(), dsa = (own_keys / "dsa").string();
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + stranger).c_str()), 0);
  ASSERT_EQ(std::system(("ssh-keygen -q -t dsa -N '' -f " + dsa).c_str()), 0);
  const std::string kbd_only_password =
      "authentication failed: the server does not accept password logins; it accepts keyboard-interactive, which "
      "Pelorn does not offer";
  struct Case {
    const char* label;
    std::string auth_type;
    std::optional<std::string> password, key_path;
    std::string expect;
  };
  struct Server {
    const char* methods;  // AuthenticationMethods; empty: either method alone, as by default
    std::vector<Case> cases;
  };
  const Server servers[] = {
      {"keyboard-interactive",
       {{"password", "password", fx_.pw_pass, {}, kbd_only_password},
        {"key", "key", {}, fx_.key("ed25519_openssh"),
         "authentication failed: the server does not accept key logins; it accepts keyboard-interactive, which "
         "Pelorn does not offer"}}},
      {"publickey,password",
       {{"password where a key must come first", "password", fx_.pw_pass, {},
         "authentication failed: the server does not accept password logins; it accepts key logins"}}},
      {"password,publickey",
       {{"key where a password must come first", "key", {}, fx_.key("ed25519_openssh"),
         "authentication failed: the server does not accept key logins; it accepts password logins"}}},
      {"keyboard-interactive publickey,password",
       {{"password", "password", fx_.pw_pass, {},
         "authentication failed: the server does not accept password logins; it accepts key logins (and "
         "keyboard-interactive, which Pelorn does not offer)"}}},
      {"",
       {{"wrong password", "password", "wrong", {}, "authentication failed: password rejected"},
        {"a key the user does not have", "key", {}, stranger, "authentication failed: key rejected"},
        {"DSA key", "key", {}, dsa,
         "key error: the key is a DSA key (ssh-dss), which Pelorn does not offer; use an Ed25519, ECDSA or RSA "
         "key"}}},
  };
  OwnSshd sshd(fx_);
  for (const auto& server : servers) {
    SCOPED_TRACE(server.methods);
    std::map<std::string, std::string> switches;
    if (*server.methods) switches["PELORN_SSHD_AUTH_METHODS"] = server.methods;
    ASSERT_TRUE(sshd.start(switches));
    for (const auto& c : server.cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(test_connection("127.0.0.1", sshd.port(), fx_.pw_user, c.auth_type, c.password, c.key_path), c.expect);
    }
  }

  // A catalogued server, and one reached through a bastion on such a server.
  ASSERT_TRUE(sshd.start({{"PELORN_SSHD_AUTH_METHODS", "keyboard-interactive"}}));
  const std::string direct = add_server("127.0.0.1", sshd.port(), fx_.pw_user, "password", fx_.pw_pass);
  const std::string bastion = add_server("127.0.0.1", sshd.port(), fx_.pw_user, "password", fx_.pw_pass);
  const std::string behind = add_server("127.0.0.2", fx_.port, fx_.key_user, "key", std::nullopt,
                                        fx_.key("ed25519_openssh"), bastion);
  // A bastion's failures read as a direct login's, behind one "Bastion: "; a key file that cannot
  // be used is no failed login.
  const std::string wrong_jump = add_server("127.0.0.1", fx_.port, fx_.pw_user, "password", "wrong");
  const std::string keyless_jump =
      add_server("127.0.0.1", fx_.port, fx_.key_user, "key", std::nullopt, fx_.key("absent"));
  auto behind_of = [&](const std::string& jump) {
    return add_server("127.0.0.2", fx_.port, fx_.key_user, "key", std::nullopt, fx_.key("ed25519_openssh"), jump);
  };
  const std::pair<std::string, std::string> connects[] = {
      {direct, kbd_only_password},
      {behind, "Bastion: " + kbd_only_password},
      {behind_of(wrong_jump), "Bastion: authentication failed: password rejected"},
      {behind_of(keyless_jump), "Bastion: key file not found: " + fx_.key("absent")},
  };
  for (const auto& [server, expect] : connects) {
    auto ctx_ = ctx();
    auto r = run(commands::ssh_connect(ctx_, commands::page_of_call(ctx_), server, 80, 24));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), expect);
    EXPECT_EQ(nlohmann::json::parse(app_.events().back().second),
              (nlohmann::json{{"message", expect}, {"status", "error"}}));
  }
}

// A server whose saved secret the store no longer holds (kept only in memory by a run without a
// credential store) answers which secret is gone and why, before anything reaches the server, as
// does one stored before saves refused a NUL in its host, user name or key path; a server that
// never had a password still tries the empty one.
TEST_F(SshSessionTest, WhatALoginCannotUseIsNamedAndNothingIsSent) {
  auto insert = [&](const std::string& name, const std::string& user, const std::string& auth_type,
                    std::optional<std::string> key_path, bool password_saved, bool passphrase_saved,
                    std::optional<std::string> proxy_id = std::nullopt) {
    const std::string id = util::random_uuid();
    auto lock = state().lock_db();
    auto r = lock.db().execute(
        "INSERT INTO servers (id, name, host, port, username, auth_type, password_keychain_id, key_path, "
        "passphrase_keychain_id, proxy_id, created_at, updated_at) "
        "VALUES (?1, ?2, '127.0.0.1', ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'x', 'x')",
        {id, name, fx_.port, user, auth_type,
         password_saved ? std::optional<std::string>(storage::ssh_password_key(id)) : std::nullopt,
         key_path && *key_path == "reference" ? std::optional<std::string>(storage::ssh_private_key_key(id)) : key_path,
         passphrase_saved ? std::optional<std::string>(storage::ssh_passphrase_key(id)) : std::nullopt, proxy_id});
    EXPECT_TRUE(r.ok());
    return id;
  };
  const std::string store_lost =
      " is not available: the credential store does not hold it (it was saved while no credential store could be "
      "reached, or was removed from it). Enter it again.";
  using namespace std::string_literals;
  const std::string jump = insert("lost-jump", fx_.pw_user, "password", std::nullopt, true, false);
  struct Case {
    std::string server, expect;
  };
  const Case gone[] = {
      {insert("lost-pw", fx_.pw_user, "password", std::nullopt, true, false),
       "The saved password of lost-pw" + store_lost},
      {insert("lost-key", fx_.key_user, "key", "reference", false, false),
       "The saved private key of lost-key" + store_lost},
      {insert("lost-pp", fx_.key_user, "key", fx_.key("ed25519_openssh_enc"), false, true),
       "The saved key passphrase of lost-pp" + store_lost},
      {insert("via-lost-jump", fx_.key_user, "key", fx_.key("ed25519_openssh"), false, false, jump),
       "Bastion: The saved password of lost-jump" + store_lost},
      {add_server("127.0.0.1\0evil.example"s, fx_.port, fx_.pw_user, "password", fx_.pw_pass), nul_refusal("host")},
      {insert("cut-key-path", fx_.key_user, "key", fx_.key("ed25519_openssh") + "\0.pub"s, false, false),
       nul_refusal("key path")},
      {insert("via-cut-user", fx_.key_user, "key", fx_.key("ed25519_openssh"), false, false,
              add_server("127.0.0.1", fx_.port, fx_.pw_user + "\0root"s, "password", fx_.pw_pass)),
       "Bastion: " + nul_refusal("user name")},
  };
  const size_t log_start = fx_.log().size();
  for (const auto& c : gone) {
    SCOPED_TRACE(c.expect);
    auto ctx_ = ctx();
    auto r = run(commands::ssh_connect(ctx_, commands::page_of_call(ctx_), c.server, 80, 24));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expect);
    EXPECT_EQ(nlohmann::json::parse(app_.events().back().second),
              (nlohmann::json{{"message", c.expect}, {"status", "error"}}));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fx_.log().find("Connection from", log_start), std::string::npos) << fx_.log().substr(log_start);

  // A passphrase kept for a key that opens without one is not needed: that server logs in.
  const std::string id = connect(insert("spare-pp", fx_.key_user, "key", fx_.key("ed25519_openssh"), false, true));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(disconnect(id), "null");

  // Nothing was ever saved: the empty password goes to the server, which refuses it (sshd logs an
  // empty password under the method name "none").
  const size_t before_empty = fx_.log().size();
  auto ctx_ = ctx();
  auto never = run(commands::ssh_connect(ctx_, commands::page_of_call(ctx_),
                                         insert("no-pw", fx_.pw_user, "password", std::nullopt, false, false), 80, 24));
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error(), "authentication failed: password rejected");
  EXPECT_TRUE(eventually([&] {
    return fx_.log().find("Failed none for " + fx_.pw_user, before_empty) != std::string::npos;
  })) << fx_.log().substr(before_empty);

  // Without a credential store the secrets of earlier runs are gone with it, and the text says so.
  auto keyring = test::install_fake_credential_store();
  keyring->set_unavailable(true);
  const std::string lost_server = insert("lost-pw-2", fx_.pw_user, "password", std::nullopt, true, false);
  auto lost = run(commands::ssh_connect(ctx_, commands::page_of_call(ctx_), lost_server, 80, 24));
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(),
            "The saved password of lost-pw-2 is not available: no credential store (Secret Service) can be reached "
            "now. If it was saved while none could be reached, it was kept only until Pelorn quit: enter it again. If "
            "a Secret Service (GNOME Keyring, KWallet, KeePassXC) holds it, start or unlock that and restart Pelorn.");
  test::install_fake_credential_store();
}

TEST_F(SshSessionTest, SessionsThroughOneBastionShareItsConnection) {
  // The bastion's password lives in the secret store, the target's in the legacy column.
  const std::string bastion = add_server("127.0.0.1", fx_.port, fx_.pw_user, "password", std::nullopt);
  ASSERT_EQ(storage::secret_set(storage::ssh_password_key(bastion), fx_.pw_pass), storage::Written::ToStore);
  // 127.0.0.2 is the same sshd under another address: a distinct target with its own host-key row.
  const std::string target = add_server("127.0.0.2", fx_.port, fx_.key_user, "key", std::nullopt,
                                        fx_.key("ed25519_openssh"), bastion);

  const size_t logins_before = count_of(fx_.log(), "Accepted password for " + fx_.pw_user);
  testing::internal::CaptureStderr();
  const std::string a = connect(target);
  const std::string b = connect(target);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(state().bastion_pool().entries().at(bastion).ref_count, 2u);

  type(b, "echo via-$((1+1))\n");
  EXPECT_TRUE(output_has(b, "via-2")) << output(b);
  EXPECT_EQ(known_hosts("127.0.0.2", fx_.port).size(), 1u);

  EXPECT_EQ(disconnect(a), "null");
  EXPECT_EQ(disconnect(b), "null");
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find(">>> [PROXY] New bastion connection established: " + bastion + "\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(">>> [PROXY] Reusing bastion connection: " + bastion + " (ref_count: 2)\n"), std::string::npos);
  EXPECT_NE(lines.find(">>> [PROXY] Decremented ref_count for " + bastion + ": 1\n"), std::string::npos);
  EXPECT_NE(lines.find(">>> [PROXY] Decremented ref_count for " + bastion + ": 0\n"), std::string::npos);
  EXPECT_NE(lines.find(">>> [PROXY] Removed bastion connection: " + bastion + " (ref_count = 0)\n"),
            std::string::npos);
  EXPECT_TRUE(state().bastion_pool().entries().empty());
  EXPECT_EQ(count_of(fx_.log(), "Accepted password for " + fx_.pw_user) - logins_before, 1u)
      << "one bastion login for two sessions";
  EXPECT_EQ(state().sessions().size(), 0u);
}

// Behind a bastion a failure names the hop it happened at, once: the target's carry "Target: " as
// the bastion's carry "Bastion: ". What the bastion says of a connection it could not make comes in
// plain words, without the library's channel numbers; the target's own failures read as they do on
// a direct login.
TEST_F(SshSessionTest, AFailureBehindABastionNamesItsHop) {
  const std::string bastion = add_server("127.0.0.1", fx_.port, fx_.pw_user, "password", fx_.pw_pass);
  auto behind = [&](const std::string& host, std::uint16_t port, const std::string& user, const std::string& auth_type,
                    std::optional<std::string> password, std::optional<std::string> key_path = std::nullopt) {
    return add_server(host, port, user, auth_type, password, key_path, bastion);
  };
  test::TempDir own_keys;
  const std::string stranger = (own_keys / "stranger").string();
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + stranger).c_str()), 0);

  // 127.0.0.2 is recorded with another key than the one it presents, as after a reinstall.
  ASSERT_EQ(test_connection("127.0.0.2", fx_.port, fx_.pw_user, "password", fx_.pw_pass), "ok");
  std::pair<std::string, std::string> presented;
  {
    auto lock = state().lock_db();
    auto recorded = lock.db().query_one(
        "SELECT key_type, fingerprint FROM known_hosts WHERE host = '127.0.0.2' AND port = ?1", {fx_.port},
        [](const storage::Row& r) { return std::pair(r.text(0), r.text(1)); });
    ASSERT_TRUE(recorded.ok());
    presented = *recorded;
    auto replaced = lock.db().execute(
        "UPDATE known_hosts SET fingerprint = 'SHA256:before' WHERE host = '127.0.0.2' AND port = ?1", {fx_.port});
    ASSERT_TRUE(replaced.ok());
  }
  const auto [key_type, fingerprint] = presented;
  // A bastion that lets this key in but carries nothing for it.
  OwnSshd no_forwarding(fx_);
  ASSERT_TRUE(no_forwarding.start());
  no_forwarding.authorize(fx_.key_user, "no-port-forwarding", stranger + ".pub");
  const std::string non_forwarding_bastion =
      add_server("127.0.0.1", no_forwarding.port(), fx_.key_user, "key", std::nullopt, stranger);
  const std::uint16_t closed = test::free_loopback_port();
  const std::string port = std::to_string(fx_.port);
  struct Case {
    const char* label;
    std::string server, expect;
    bool reported = true;  // an "error" status carries it too
  };
  const Case cases[] = {
      {"closed port", behind("127.0.0.1", closed, fx_.pw_user, "password", fx_.pw_pass),
       "Target: connection failed: the bastion found port " + std::to_string(closed) +
           " of 127.0.0.1 closed (Connection refused)"},
      // An empty label: the resolver refuses the name without asking anyone, so nothing leaves the
      // machine.
      {"unknown host", behind("no-such-host..invalid", 22, fx_.pw_user, "password", fx_.pw_pass),
       "Target: connection failed: the bastion cannot find the host no-such-host..invalid (Name or service not "
       "known)"},
      {"changed host key", behind("127.0.0.2", fx_.port, fx_.pw_user, "password", fx_.pw_pass),
       "Target: connection failed: host key mismatch: the " + key_type + " key presented by 127.0.0.2:" + port + " (" +
           fingerprint + ") does not match the key recorded for it"},
      {"wrong password", behind("127.0.0.1", fx_.port, fx_.pw_user, "password", "wrong"),
       "Target: authentication failed: password rejected"},
      {"wrong key", behind("127.0.0.1", fx_.port, fx_.key_user, "key", std::nullopt, stranger),
       "Target: authentication failed: key rejected"},
      {"no key path", behind("127.0.0.1", fx_.port, fx_.key_user, "key", std::nullopt),
       "Target: no key path configured", false},
      {"forwarding not allowed",
       add_server("127.0.0.1", fx_.port, fx_.pw_user, "password", fx_.pw_pass, std::nullopt, non_forwarding_bastion),
       "Target: connection failed: the bastion does not allow connections through it to 127.0.0.1:" + port +
           " (open failed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto ctx_ = ctx();
    auto r = run(commands::ssh_connect(ctx_, commands::page_of_call(ctx_), c.server, 80, 24));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expect);
    if (c.reported) {
      EXPECT_EQ(nlohmann::json::parse(app_.events().back().second),
                (nlohmann::json{{"message", c.expect}, {"status", "error"}}));
    }
  }
  EXPECT_TRUE(state().bastion_pool().entries().empty());

  // A bastion whose connection ended after it was taken: whatever libssh last said, the failure is
  // the bastion's.
  const std::string status_event = "ssh://status/" + util::random_uuid();
  auto taken = run(acquire_bastion(state(), app_, status_event, bastion));
  ASSERT_TRUE(taken.ok()) << taken.error();
  std::shared_ptr<Connection> conn = *taken;
  run(on_owner(conn, conn->disconnect(Clock::now() + 1s)));
  auto through = run(connect_through_bastion(state(), app_, status_event, conn, "127.0.0.1", fx_.port));
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error(), "Bastion: connection failed: connection closed");
  run(release_bastions(state(), {bastion}, conn));
}


TEST_F(SshSessionTest, DeadPooledBastionIsReplaced) {
  const std::string bastion = add_server("127.0.0.1", fx_.port, fx_.pw_user, "password", fx_.pw_pass);
  const std::string target = add_server("127.0.0.2", fx_.port, fx_.pw_user, "password", fx_.pw_pass, std::nullopt,
                                        bastion);
  const size_t log_start = fx_.log().size();
  testing::internal::CaptureStderr();
  const std::string a = connect(target);
  ASSERT_FALSE(a.empty());

  // End the bastion's connection from the server side. The bastion logs in before the target
  // connection through it starts, so its session process is the first user child this test
  // logged. sshd may write the lines a moment later, so wait until both logins are there.
  const std::string child_marker = "User child is on pid ";
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = fx_.log().substr(log_start);
    return count_of(log, child_marker) >= 2;
  })) << log;
  const int pid = std::stoi(log.substr(log.find(child_marker) + child_marker.size()));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return statuses(a).back()["status"] == "disconnected"; })) << statuses(a).back();

  const std::string b = connect(target);
  ASSERT_FALSE(b.empty());
  type(b, "echo again-$((2+2))\n");
  EXPECT_TRUE(output_has(b, "again-4"));
  EXPECT_EQ(disconnect(a), "null");
  EXPECT_EQ(state().bastion_pool().entries().at(bastion).ref_count, 1u) << "the dead one's release counts nothing";
  EXPECT_EQ(disconnect(b), "null");
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(lines, ">>> [PROXY] New bastion connection established: " + bastion), 2u) << lines;
  EXPECT_TRUE(state().bastion_pool().entries().empty());
}

}  // namespace
}  // namespace pelorn::ssh
