#include "commands/keychain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/command_table.hpp"
#include "storage/keychain_check.hpp"
#include "storage/secret_removals.hpp"
#include "storage/secret_store.hpp"
#include "storage/store_thread.hpp"
#include "support/command_call.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace pelorn::commands {
namespace {

constexpr const char* kNotAvailable =
    "Keychain verification failed: keychain not available: Keychain not available";
constexpr const char* kRefused =
    "Keychain verification failed: keychain operation failed: the store refuses every request";
constexpr const char* kLocked =
    "Keychain verification failed: keychain operation failed: the default keyring is locked";
constexpr const char* kSilent =
    "Keychain verification failed: keychain operation failed: the credential store did not answer within 5 s";
// The store's own words, not a guess at a changed password.
constexpr const char* kUnreadable =
    "Keychain verification failed: keychain operation failed: reading the credential failed: fake read failure";

class KeychainCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring_ = test::install_fake_credential_store();
    app_.emplace();
  }
  // The state of a start with `keyring` as it is now.
  void restart() {
    storage::use_credential_store(std::make_unique<test::FakeCredentialStore>(keyring_));
    app_.reset();
    app_.emplace();
  }
  state::AppState& state() { return app_->state(); }

  bridge::Answer call(std::string_view command) { return test::call_command({state(), handle_}, command, "{}"); }
  std::optional<std::string> verified_at() {
    auto lock = state().lock_db();
    auto value = lock.db().query_optional("SELECT value FROM settings WHERE key = 'keychain_verified_at'", {},
                                          [](const storage::Row& r) { return r.text(0); });
    return value ? *value : std::nullopt;
  }
  void exec(const char* sql) {
    auto lock = state().lock_db();
    ASSERT_TRUE(lock.db().exec_batch(sql).ok()) << sql;
  }

  std::shared_ptr<test::FakeKeyring> keyring_;
  std::optional<test::TestAppState> app_;
  test::FakeAppHandle handle_;
};

TEST_F(KeychainCommands, SecurityStatusCountsStoredCredentials) {
  exec(
      "INSERT INTO servers (id, name, host, username, auth_type, password_keychain_id, passphrase_keychain_id, "
      "created_at, updated_at) VALUES "
      "('s1','a','h','u','password','k1',NULL,'t','t'), ('s2','a','h','u','password','k2','p2','t','t'), "
      "('s3','a','h','u','password','k3',NULL,'t','t'), ('s4','a','h','u','key',NULL,'p4','t','t'), "
      "('s5','a','h','u','key',NULL,NULL,'t','t');"
      "INSERT INTO ai_providers (id, name, provider_type, api_key_keychain_id, model, created_at, updated_at) "
      "VALUES ('p1','a','openai','a1','m','t','t'), ('p2','a','openai','a2','m','t','t'), "
      "('p3','a','openai',NULL,'m','t','t');");
  for (const char* server : {"s1", "s2", "s3", "s4"}) {
    ASSERT_EQ(storage::secret_set(storage::ssh_password_key(server), "pw"), storage::Written::ToStore);
    ASSERT_EQ(storage::secret_set(storage::ssh_passphrase_key(server), "pp"), storage::Written::ToStore);
  }
  for (const char* provider : {"p1", "p2", "p3"}) ASSERT_EQ(storage::secret_set(storage::ai_api_key(provider), "k"), storage::Written::ToStore);
  auto status = call("security_status");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.body,
            R"({"keychainAvailable":true,"keychainCredentialCount":5,"protectionMode":"keychain",)"
            R"("keychainState":"working","keychainDetail":null})");

  // A row whose secret the store lost (kept only in memory by a run without a store) protects
  // nothing and is not counted.
  ASSERT_EQ(storage::secrets_delete({storage::ssh_password_key("s2"), storage::ai_api_key("p1")}),
            storage::Written::ToStore);
  status = call("security_status");
  EXPECT_EQ(status.body,
            R"({"keychainAvailable":true,"keychainCredentialCount":3,"protectionMode":"keychain",)"
            R"("keychainState":"working","keychainDetail":null})");

  keyring_->set_unavailable(true);
  restart();
  status = call("security_status");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.body,
            R"({"keychainAvailable":false,"keychainCredentialCount":0,"protectionMode":"local",)"
            R"("keychainState":"none","keychainDetail":"no Secret Service on the session bus"})");
}

TEST_F(KeychainCommands, VerificationOutcomes) {
  // A working store: verified once, the time recorded, later calls answered from the result.
  EXPECT_EQ(storage::verify_keychain(state()).value(), true);
  ASSERT_TRUE(verified_at());
  EXPECT_EQ(call("keychain_verify").body, "null");

  // The user removed the verification entry: false, no error, the old time stays.
  keyring_->remove_entry(storage::kVerificationAccount);
  restart();
  exec("INSERT INTO settings (key, value, updated_at) VALUES ('keychain_verified_at', 'old', 'old')");
  EXPECT_EQ(storage::verify_keychain(state()).value(), false);
  EXPECT_EQ(verified_at(), "old");
  auto answer = call("keychain_verify");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.body, "null");
}

TEST_F(KeychainCommands, AFailureIsCheckedAgainOnRequestNeverAnsweredAsSuccess) {
  struct Case {
    const char* label;
    void (*break_store)(test::FakeKeyring&);
    void (*repair_store)(test::FakeKeyring&);
    const char* error;
  };
  const Case kCases[] = {
      {"store unavailable", [](test::FakeKeyring& k) { k.set_unavailable(true); },
       [](test::FakeKeyring& k) { k.set_unavailable(false); }, kNotAvailable},
      {"store refusing", [](test::FakeKeyring& k) { k.set_refusing(true); },
       [](test::FakeKeyring& k) { k.set_refusing(false); }, kRefused},
      {"store locked", [](test::FakeKeyring& k) { k.set_locked(true); },
       [](test::FakeKeyring& k) { k.set_locked(false); }, kLocked},
      {"store silent", [](test::FakeKeyring& k) { k.set_silent(true); },
       [](test::FakeKeyring& k) { k.set_silent(false); }, kSilent},
      {"verification entry unreadable",
       [](test::FakeKeyring& k) { k.set_fail_read(std::string(storage::kVerificationAccount)); },
       [](test::FakeKeyring& k) { k.set_fail_read(""); }, kUnreadable},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    keyring_ = test::install_fake_credential_store();
    c.break_store(*keyring_);
    restart();

    auto first = storage::verify_keychain(state());
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().text(), c.error);
    EXPECT_EQ(storage::verify_keychain(state()).value(), false);  // cached for the run

    auto again = call("keychain_verify");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.body, c.error);
    EXPECT_FALSE(verified_at());

    c.repair_store(*keyring_);
    again = call("keychain_verify");
    EXPECT_TRUE(again.ok) << again.body;
    EXPECT_EQ(again.body, "null");
    EXPECT_TRUE(verified_at());
    EXPECT_EQ(storage::verify_keychain(state()).value(), true);
  }
}

// The store is asked on the runtime: while Verify waits on a slow store, the commands the window
// runs on its own thread answer at once, the security status with what the store was before.
TEST_F(KeychainCommands, VerifyWaitsForTheStoreOffTheCallersThread) {
  using namespace std::chrono_literals;
  keyring_->set_silent(true);
  restart();
  ASSERT_FALSE(storage::verify_keychain(state()).ok());
  keyring_->set_silent(false);
  keyring_->hold_calls();
  // Lets go of the store at the latest after this, so that a verification that holds its caller
  // fails the test rather than hanging it.
  std::promise<void> finished;
  auto watchdog = std::async(std::launch::async, [this, done = finished.get_future()] {
    if (done.wait_for(10s) == std::future_status::timeout) keyring_->release_calls();
  });

  const auto started = std::chrono::steady_clock::now();
  auto verify = test::start_command({state(), handle_}, "keychain_verify", "{}");
  auto settings = call("settings_get_all");
  auto status = call("security_status");
  const auto took = std::chrono::steady_clock::now() - started;
  // The store's thread may take a moment to reach the store.
  for (int i = 0; i < 200 && keyring_->held_calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  const int waiting = keyring_->held_calls();
  keyring_->release_calls();

  EXPECT_LT(took, 5s) << "the verification held up its caller";
  EXPECT_EQ(waiting, 1) << "the verification is waiting on the store";
  EXPECT_TRUE(settings.ok) << settings.body;
  EXPECT_NE(status.body.find(R"("keychainState":"notAnswering")"), std::string::npos) << status.body;
  ASSERT_EQ(verify.wait_for(20s), std::future_status::ready);
  auto verified = verify.get();
  EXPECT_TRUE(verified.ok) << verified.body;
  EXPECT_NE(call("security_status").body.find(R"("keychainState":"working")"), std::string::npos);
  finished.set_value();
  watchdog.get();
}


// Whatever touches the store waits for it off the window's thread and off the I/O threads: a
// read during the start's check, a save while a working store takes its time. Meanwhile the
// window's own commands and the runtime's tasks answer at once.
TEST_F(KeychainCommands, NothingThatTouchesTheStoreWaitsWithTheWindowOrTheRuntime) {
  using namespace std::chrono_literals;
  const auto server = [](const char* name) {
    return nlohmann::json{{"name", name}, {"host", "127.0.0.1"}, {"port", 1}, {"username", "u"},
                          {"authType", "password"}, {"password", "pw"}};
  };
  const auto provider = nlohmann::json{{"name", "p"}, {"providerType", "openai"}, {"model", "m"},
                                       {"apiKey", "sk"}, {"isDefault", true}, {"apiBaseUrl", "http://127.0.0.1:1/v1"}};
  const auto made = [&](const char* command, const nlohmann::json& input) {
    auto answer = test::call_command({state(), handle_}, command, nlohmann::json{{"input", input}}.dump());
    EXPECT_TRUE(answer.ok) << command << ": " << answer.body;
    return answer.ok ? nlohmann::json::parse(answer.body)["id"].get<std::string>() : std::string();
  };
  const std::string kept = made("server_create", server("kept"));
  const std::string doomed = made("server_create", server("doomed"));
  const std::string provider_id = made("ai_provider_add", provider);

  // Lets go of the store at the latest after this, so that a command that holds up its caller
  // fails the test rather than hanging it.
  std::promise<void> finished;
  auto watchdog = std::async(std::launch::async, [this, done = finished.get_future()] {
    while (done.wait_for(10s) == std::future_status::timeout) keyring_->release_calls();
  });
  struct Call {
    std::string command;
    nlohmann::json args;
  };
  // Starts every call, then asks the window and the runtime for something of their own while the
  // store holds them all; answers how long that took and what the held calls answered.
  const auto while_held = [&](const std::vector<Call>& calls, const std::function<void()>& release) {
    std::vector<std::future<bridge::Answer>> pending;
    const auto started = std::chrono::steady_clock::now();
    for (const auto& c : calls) pending.push_back(test::start_command({state(), handle_}, c.command, c.args.dump()));
    const auto window = test::call_command({state(), handle_}, "settings_get_all", "{}", 2s);
    const auto runtime = test::call_command({state(), handle_}, "recording_is_active", R"({"sessionId":"none"})", 2s);
    const auto took = std::chrono::steady_clock::now() - started;
    int still_waiting = 0;
    for (auto& p : pending) still_waiting += p.wait_for(0s) == std::future_status::timeout;
    release();
    EXPECT_LT(took, 2s) << "a call that waits on the store held up the window or the runtime";
    EXPECT_TRUE(window.ok) << window.body;
    EXPECT_TRUE(runtime.ok) << runtime.body;
    EXPECT_EQ(still_waiting, int(calls.size())) << "the store was to hold every call";
    std::vector<bridge::Answer> answers;
    for (auto& p : pending) {
      EXPECT_EQ(p.wait_for(20s), std::future_status::ready);
      answers.push_back(p.get());
    }
    return answers;
  };

  // The start's check has not answered yet: reads wait for it, more of them than the runtime
  // has I/O threads.
  keyring_->hold_calls();
  storage::use_credential_store(std::make_unique<test::FakeCredentialStore>(keyring_));
  storage::begin_store_check();
  auto check = std::async(std::launch::async, [] { return storage::run_store_check(); });
  std::vector<Call> reads = {{"server_get_credentials", {{"id", kept}}}, {"ai_provider_get_key", {{"providerId", provider_id}}},
                             {"ai_nl2cmd", {{"description", "d"}, {"context", nlohmann::json::object()}, {"requestId", "r"}}}};
  for (int i = 0; i < 6; ++i) reads.push_back({"ssh_connect", {{"serverId", kept}, {"cols", 80}, {"rows", 24}}});
  auto read = while_held(reads, [&] { keyring_->release_calls(); });
  ASSERT_TRUE(check.get().working());
  ASSERT_EQ(read.size(), reads.size());
  EXPECT_EQ(read[0].body, R"({"password":"pw","passphrase":"","privateKey":""})");
  EXPECT_EQ(read[1].body, R"("sk")");
  // The secrets were read: what fails is the closed port they were sent towards.
  EXPECT_EQ(read[2].body, "error sending request for url (http://127.0.0.1:1/v1/chat/completions)");
  for (std::size_t i = 3; i < read.size(); ++i) EXPECT_EQ(read[i].body, "connection failed: libssh error: Connection refused");

  // A working store that takes its time: every save and removal waits for it.
  keyring_->hold_calls();
  auto update = nlohmann::json{{"id", kept}, {"input", server("kept again")}};
  auto provider_update = nlohmann::json{{"id", provider_id}, {"input", provider}};
  provider_update["input"]["apiKey"] = "sk-2";
  auto saved = while_held({{"server_create", {{"input", server("new")}}},
                           {"server_update", update},
                           {"server_delete", {{"id", doomed}}},
                           {"ai_provider_add", {{"input", provider}}},
                           {"ai_provider_update", provider_update}},
                          [&] { keyring_->release_calls(); });
  for (const auto& answer : saved) EXPECT_TRUE(answer.ok) << answer.body;
  keyring_->hold_calls();
  auto removed = while_held({{"ai_provider_delete", {{"id", provider_id}}}}, [&] { keyring_->release_calls(); });
  EXPECT_TRUE(removed.at(0).ok) << removed.at(0).body;
  EXPECT_EQ(storage::secret_get(storage::ai_api_key(provider_id)).ok(), false);

  finished.set_value();
  watchdog.get();
}

nlohmann::json server_input(const char* name, const char* password) {
  return {{"name", name}, {"host", "127.0.0.1"}, {"port", 22}, {"username", "u"}, {"authType", "password"},
          {"password", password}};
}

// An update that gives a password and a delete of the same server, sent one right after the
// other as the page may: they run in that order, both answer true, and no secret is left for the
// row that is gone. Each store call takes a moment, as a real one's does, which leaves the two time
// to cross if they could.
TEST_F(KeychainCommands, AnUpdateRacingADeleteOfItsServerLeavesNoSecret) {
  using namespace std::chrono_literals;
  keyring_->set_call_time(1ms);
  const bridge::CommandContext ctx{state(), handle_};
  const auto until = std::chrono::steady_clock::now() + 20s;
  int rounds = 0;
  for (; rounds < 200 && std::chrono::steady_clock::now() < until; ++rounds) {
    SCOPED_TRACE(rounds);
    auto created = test::call_command(ctx, "server_create", nlohmann::json{{"input", server_input("s", "old")}}.dump());
    ASSERT_TRUE(created.ok) << created.body;
    const std::string id = nlohmann::json::parse(created.body)["id"];
    auto update = test::start_command(
        ctx, "server_update", nlohmann::json{{"id", id}, {"input", server_input("s", "new")}}.dump());
    auto removal = test::start_command(ctx, "server_delete", nlohmann::json{{"id", id}}.dump());
    ASSERT_EQ(update.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(removal.wait_for(20s), std::future_status::ready);
    const auto updated = update.get(), deleted = removal.get();
    ASSERT_TRUE(updated.ok) << updated.body;
    ASSERT_TRUE(deleted.ok) << deleted.body;
    ASSERT_FALSE(storage::secret_get(storage::ssh_password_key(id)).ok());
    ASSERT_FALSE(nlohmann::json::parse(*keyring_->store_entry()).contains(storage::ssh_password_key(id)));
  }
  EXPECT_GE(rounds, 50) << "too few rounds to tell";
}

// A server deleted while the store does not answer keeps its password in the store's entry only
// until the store answers again: at Verify in the same run, or at the check of a later start. The
// secrets another instance files in the same entry (a data folder of its own) stay.
TEST_F(KeychainCommands, ARemovalTheStoreCouldNotTakeIsMadeOnceItAnswers) {
  const char* kTheirs = R"({"pelorn:ssh:password:theirs":"t"})";
  for (const bool in_the_same_run : {true, false}) {
    SCOPED_TRACE(in_the_same_run ? "Verify" : "the next start");
    test::TempDir folder;
    keyring_ = test::install_fake_credential_store();
    keyring_->set_entry(storage::kStoreAccount, kTheirs);
    std::unique_ptr<state::AppState> running;
    const auto start = [&] {
      running.reset();
      storage::use_credential_store(std::make_unique<test::FakeCredentialStore>(keyring_));
      running = std::move(state::init_app_state(folder.path())).value();
      (void)storage::check_keychain_at_start(*running);
    };
    const auto call_here = [&](const char* command, const nlohmann::json& args) {
      return test::call_command({*running, handle_}, command, args.dump());
    };

    start();
    auto created = call_here("server_create", {{"input", server_input("s", "pw")}});
    ASSERT_TRUE(created.ok) << created.body;
    const std::string id = nlohmann::json::parse(created.body)["id"];
    ASSERT_TRUE(nlohmann::json::parse(*keyring_->store_entry()).contains(storage::ssh_password_key(id)));

    keyring_->set_silent(true);
    start();
    auto deleted = call_here("server_delete", {{"id", id}});
    EXPECT_TRUE(deleted.ok) << deleted.body;
    EXPECT_TRUE(nlohmann::json::parse(*keyring_->store_entry()).contains(storage::ssh_password_key(id)));

    keyring_->set_silent(false);
    if (in_the_same_run) {
      auto verified = call_here("keychain_verify", nlohmann::json::object());
      EXPECT_TRUE(verified.ok) << verified.body;
    } else {
      start();
    }
    EXPECT_EQ(nlohmann::json::parse(*keyring_->store_entry()), nlohmann::json::parse(kTheirs));
    EXPECT_TRUE(storage::noted_secret_removals(*running).empty());
    running.reset();
  }
}

// At quit, what the store's thread was asked before is waited for, up to the quit's bound and no
// longer: a save the store takes its time over is written once it answers.
TEST_F(KeychainCommands, TheQuitWaitsForWhatTheStoreWasAskedWithinItsBound) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(storage::keychain_available());
  keyring_->hold_calls();
  auto saved = test::start_command({state(), handle_}, "server_create",
                                   nlohmann::json{{"input", server_input("s", "pw")}}.dump());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(storage::wait_for_store_thread(asked + 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  keyring_->release_calls();
  EXPECT_TRUE(storage::wait_for_store_thread(std::chrono::steady_clock::now() + 10s));
  ASSERT_EQ(saved.wait_for(0s), std::future_status::ready);
  const std::string id = nlohmann::json::parse(saved.get().body)["id"];
  EXPECT_EQ(nlohmann::json::parse(*keyring_->store_entry())[storage::ssh_password_key(id)], "pw");
}

}  // namespace
}  // namespace pelorn::commands
