// Forward rules through the command table, and the forward commands on loopback without a live
// session (the relay through a session is tested against sshd in tests/ssh/forward_itest.cpp).
#include "commands/port_forward.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/command_table.hpp"
#include "state/app_state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/loopback.hpp"
#include "support/test_db.hpp"

namespace pelorn::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class PortForwardCommands : public ::testing::Test {
 protected:
  // Through the registered table, as a caller of the bridge reaches them; waits for async answers.
  bridge::Answer call(std::string_view command, const json& args) {
    auto parsed = bridge::parse_json(args.dump());
    EXPECT_TRUE(parsed.ok());
    auto answered = std::make_shared<std::promise<bridge::Answer>>();
    auto future = answered->get_future();
    const bool known = bridge::invoke_handler(bridge::command_table(), {app_.state(), handle_}, command,
                                              std::move(parsed).value(),
                                              [answered](bridge::Answer a) { answered->set_value(std::move(a)); });
    EXPECT_TRUE(known) << command;
    if (future.wait_for(10s) != std::future_status::ready) return bridge::Answer::failure("no answer");
    return future.get();
  }
  // The reply's JSON on success, the error text on failure.
  std::string text(std::string_view command, const json& args) {
    auto a = call(command, args);
    return a.body;
  }
  json ok(std::string_view command, const json& args) {
    auto a = call(command, args);
    EXPECT_TRUE(a.ok) << command << ": " << a.body;
    return a.ok ? json::parse(a.body) : json();
  }

  std::string add_server() {
    const std::string id = "srv-" + std::to_string(++servers_);
    auto lock = app_.state().lock_db();
    EXPECT_TRUE(lock.db()
                    .execute("INSERT INTO servers (id, name, host, port, username, auth_type, created_at, updated_at) "
                             "VALUES (?1, ?1, 'h', 22, 'u', 'password', 'x', 'x')",
                             {id})
                    .ok());
    return id;
  }
  // The stored row, column by column, as text ("NULL" for none).
  std::string stored(const std::string& id) {
    auto lock = app_.state().lock_db();
    auto row = lock.db().query_one(
        "SELECT forward_type || '|' || ifnull(local_host, 'NULL') || '|' || local_port || '|' || "
        "ifnull(remote_host, 'NULL') || '|' || ifnull(remote_port, 'NULL') || '|' || auto_start || '|' || enabled "
        "FROM port_forwards WHERE id = ?1",
        {id}, [](const storage::Row& r) { return r.text(0); });
    return row ? *row : row.error().text();
  }
  std::int64_t rule_count() {
    auto lock = app_.state().lock_db();
    auto n = lock.db().query_one("SELECT COUNT(*) FROM port_forwards", {}, [](const storage::Row& r) { return r.int64(0); });
    return n ? *n : -1;
  }
  std::vector<std::string> listed_ids(const std::string& server) {
    std::vector<std::string> ids;
    for (const auto& rule : ok("port_forward_list", {{"serverId", server}})) ids.push_back(rule["id"]);
    return ids;
  }

  // Every key of a rule, once, in the record's order.
  static bool keys_in_order(const std::string& body) {
    size_t at = 0;
    for (const char* key : {"id", "serverId", "forwardType", "localHost", "localPort", "remoteHost", "remotePort",
                            "autoStart", "enabled", "createdAt"}) {
      at = body.find("\"" + std::string(key) + "\":", at);
      if (at == std::string::npos) return false;
    }
    return json::parse(body).size() == 10;
  }

  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  json start_args(const std::string& forward_id, std::uint16_t port, const std::string& host = "127.0.0.1") {
    return {{"sessionId", "no-such-session"}, {"forwardId", forward_id}, {"localHost", host}, {"localPort", port},
            {"remoteHost", "127.0.0.1"},      {"remotePort", 9}};
  }

  test::TestAppState app_;
  test::FakeAppHandle handle_;
  int servers_ = 0;
};

TEST_F(PortForwardCommands, SaveFillsDefaultsAndKeepsTheKindAsSent) {
  const std::string server = add_server();
  struct Case {
    const char* label;
    json input;
    const char* answered_kind;
    const char* row;  // forward_type|local_host|local_port|remote_host|remote_port|auto_start|enabled
  };
  const Case cases[] = {
      {"defaults", {{"serverId", server}, {"forwardType", "local"}, {"localPort", 8080}}, "local",
       "local|127.0.0.1|8080|NULL|NULL|0|1"},
      {"every field", {{"serverId", server}, {"forwardType", "dynamic"}, {"localHost", "0.0.0.0"}, {"localPort", 65535},
        {"remoteHost", "db.internal"}, {"remotePort", 5432}, {"autoStart", true}, {"extra", 1}},
       "dynamic", "dynamic|0.0.0.0|65535|db.internal|5432|1|1"},
      {"other spellings are local", {{"serverId", server}, {"forwardType", "Remote"}, {"localPort", 0}}, "local",
       "Remote|127.0.0.1|0|NULL|NULL|0|1"},
      {"remote", {{"serverId", server}, {"forwardType", "remote"}, {"localPort", 1}, {"remoteHost", nullptr}}, "remote",
       "remote|127.0.0.1|1|NULL|NULL|0|1"},
      {"array form", json::array({server, "local", "::1", 22, "h", 2222}), "local", "local|::1|22|h|2222|0|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const bridge::Answer answer = call("port_forward_save", {{"input", c.input}});
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_TRUE(keys_in_order(answer.body)) << answer.body;
    const json saved = json::parse(answer.body);
    EXPECT_EQ(saved["forwardType"], c.answered_kind);
    EXPECT_EQ(saved["enabled"], true);
    EXPECT_EQ(stored(saved["id"]), c.row);
    // The answer is built from the input, not read back: later lists must agree with it.
    EXPECT_EQ(ok("port_forward_list", {{"serverId", server}}).back(), saved);
  }
  json first = ok("port_forward_list", {{"serverId", server}}).front();
  EXPECT_EQ(first["localHost"], "127.0.0.1");
  EXPECT_EQ(first["remoteHost"], nullptr);
  EXPECT_EQ(first["remotePort"], nullptr);
  EXPECT_EQ(first["autoStart"], false);
}

TEST_F(PortForwardCommands, RefusedSavesStoreNothing) {
  const std::string server = add_server();
  const std::string frame = "invalid args `input` for command `port_forward_save`: ";
  struct Case {
    const char* label;
    json input;
    std::string error;
  };
  const Case cases[] = {
      {"unknown server", {{"serverId", "nope"}, {"forwardType", "local"}, {"localPort", 80}},
       "SQLite error: FOREIGN KEY constraint failed"},
      {"port above 16 bits", {{"serverId", server}, {"forwardType", "local"}, {"localPort", 65536}},
       frame + "invalid value: integer `65536`, expected u16"},
      {"negative port", {{"serverId", server}, {"forwardType", "local"}, {"localPort", 1}, {"remotePort", -1}},
       frame + "invalid value: integer `-1`, expected u16"},
      {"missing kind", {{"serverId", server}, {"localPort", 80}}, frame + "missing field `forwardType`"},
      {"short array", json::array({server, "local", "h", 80}),
       frame + "invalid length 4, expected struct ForwardInput with 7 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(text("port_forward_save", {{"input", c.input}}), c.error);
  }
  EXPECT_EQ(rule_count(), 0);
}

TEST_F(PortForwardCommands, ListsInSavingOrderSkipsUnreadableRowsAndDeletes) {
  const std::string server = add_server();
  const std::string other = add_server();
  auto save = [&](const std::string& srv) {
    return std::string(ok("port_forward_save", {{"input", {{"serverId", srv}, {"forwardType", "local"}, {"localPort", 1}}}})["id"]);
  };
  const std::string nine = save(server);
  save(other);
  {
    auto lock = app_.state().lock_db();
    // Rows that only other writers could leave: no local host, a port beyond 16 bits.
    ASSERT_TRUE(lock.db()
                    .execute("INSERT INTO port_forwards (id, server_id, forward_type, local_host, local_port, created_at) "
                             "VALUES ('bad-host', ?1, 'local', NULL, 1, 'x'), ('bad-port', ?1, 'local', 'h', 70000, 'x')",
                             {server})
                    .ok());
  }
  const std::string ten = save(server);
  const std::string later = save(server);
  {
    // Saved at 9 and at 10 of one day: the stored text sorts 10 first, the list must not.
    auto lock = app_.state().lock_db();
    ASSERT_TRUE(lock.db().execute("UPDATE port_forwards SET created_at = '2025-01-07 9:00:00.1 +00:00:00' WHERE id = ?1", {nine}).ok());
    ASSERT_TRUE(lock.db().execute("UPDATE port_forwards SET created_at = '2025-01-07 10:00:00.1 +00:00:00' WHERE id = ?1", {ten}).ok());
  }
  EXPECT_EQ(listed_ids(server), (std::vector<std::string>{nine, ten, later}));
  EXPECT_EQ(ok("port_forward_list", {{"serverId", "nope"}}), json::array());

  EXPECT_EQ(text("port_forward_delete", {{"id", ten}}), "null");
  EXPECT_EQ(text("port_forward_delete", {{"id", "never-saved"}}), "null");
  EXPECT_EQ(listed_ids(server), (std::vector<std::string>{nine, later}));
}

TEST_F(PortForwardCommands, StartListensStopClosesAndUnknownIdsAreRefused) {
  const std::uint16_t port = test::free_loopback_port();
  EXPECT_EQ(text("port_forward_start", start_args("fwd", port)), "null");
  EXPECT_EQ(app_.state().forwards().size(), 1u);
  // No such session: every connection is accepted and closed at once.
  EXPECT_EQ(test::first_sight(port), test::FirstSight::ClosedWithoutData);
  EXPECT_EQ(test::first_sight(port), test::FirstSight::ClosedWithoutData);

  EXPECT_EQ(text("port_forward_stop", {{"forwardId", "fwd"}}), "null");
  EXPECT_TRUE(eventually([&] { return test::first_sight(port) == test::FirstSight::Refused; }));
  EXPECT_EQ(text("port_forward_stop", {{"forwardId", "fwd"}}), "session not found: fwd");
  EXPECT_EQ(text("port_forward_stop", {{"forwardId", "never"}}), "session not found: never");
  EXPECT_EQ(app_.state().forwards().size(), 0u);
}

TEST_F(PortForwardCommands, BindAndResolveFailuresRegisterNothing) {
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t busy = ntohs(a.sin_port);

  EXPECT_EQ(text("port_forward_start", start_args("f", busy)), "IO error: Address already in use");
  const std::string unresolvable = text("port_forward_start", start_args("f", 0, "no-such-host..invalid"));
  EXPECT_EQ(unresolvable.rfind("IO error: ", 0), 0u) << unresolvable;
  EXPECT_EQ(text("port_forward_start", json{{"sessionId", "s"}, {"forwardId", "f"}, {"localHost", "127.0.0.1"},
                                            {"localPort", 65536}, {"remoteHost", "h"}, {"remotePort", 1}}),
            "invalid args `localPort` for command `port_forward_start`: invalid value: integer `65536`, expected u16");
  EXPECT_EQ(app_.state().forwards().size(), 0u);
  ::close(taken);
}

TEST_F(PortForwardCommands, StartingAnIdAgainReplacesItsForward) {
  const std::uint16_t first = test::free_loopback_port();
  ASSERT_EQ(text("port_forward_start", start_args("fwd", first)), "null");
  // A name goes through the resolver; port 0 lets the system choose.
  ASSERT_EQ(text("port_forward_start", start_args("fwd", 0, "localhost")), "null");
  auto forward = app_.state().forwards().find("fwd");
  ASSERT_NE(forward, nullptr);
  const auto second = forward->local_endpoint();
  EXPECT_TRUE(second.address().is_loopback());
  EXPECT_NE(second.port(), 0);
  EXPECT_EQ(app_.state().forwards().size(), 1u);
  EXPECT_TRUE(eventually([&] { return test::first_sight(first) == test::FirstSight::Refused; }));

  // The same address again cannot bind while the registered forward holds it, which keeps running.
  const std::string again = text("port_forward_start", start_args("fwd", second.port(), second.address().to_string()));
  EXPECT_EQ(again, "IO error: Address already in use");
  EXPECT_EQ(app_.state().forwards().find("fwd"), forward);
  if (second.address().is_v4()) {
    EXPECT_EQ(test::first_sight(second.port()), test::FirstSight::ClosedWithoutData);
  }
  EXPECT_EQ(text("port_forward_stop", {{"forwardId", "fwd"}}), "null");
}

}  // namespace
}  // namespace pelorn::commands
