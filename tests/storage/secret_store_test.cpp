#include "storage/secret_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fake_credential_store.hpp"

namespace pelorn::storage {
namespace {

using nlohmann::json;

constexpr const char* kUnreadable =
    "the stored secrets entry is not a JSON object of texts; it was left unchanged so that its secrets are not "
    "lost";

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { keyring_ = test::install_fake_credential_store(); }

  // A new process over the same keyring: the map is emptied and the next use probes again.
  void restart() { use_credential_store(std::make_unique<test::FakeCredentialStore>(keyring_)); }

  json stored() const {
    auto text = keyring_->store_entry();
    return text ? json::parse(*text) : json();
  }

  std::shared_ptr<test::FakeKeyring> keyring_;
};

TEST_F(SecretStoreTest, FirstStartCreatesTheStoreEntryAndAVerificationUuid) {
  EXPECT_TRUE(keychain_available());
  EXPECT_EQ(keyring_->store_entry(), "{}");
  auto verification = keyring_->entry(kVerificationAccount);
  ASSERT_TRUE(verification);
  EXPECT_TRUE(std::regex_match(*verification,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *verification;
  EXPECT_TRUE(store_status().verification_entry);

  // A later start loads the entry and writes nothing.
  const int writes = keyring_->writes();
  restart();
  EXPECT_TRUE(keychain_available());
  EXPECT_EQ(keyring_->writes(), writes);
}

TEST_F(SecretStoreTest, SetGetDeleteAndSurviveARestart) {
  const std::string tricky = "p\"a\\s\ns\u00e9\U0001F511\x01";
  ASSERT_EQ(secret_set(ssh_password_key("s1"), "first"), Written::ToStore);
  ASSERT_EQ(secret_set(ssh_password_key("s1"), tricky), Written::ToStore);
  ASSERT_EQ(secret_set(ai_api_key("p1"), "sk-1"), Written::ToStore);
  EXPECT_EQ(secret_get("pelorn:ssh:password:s1").value(), tricky);
  EXPECT_EQ(stored(), json({{"pelorn:ssh:password:s1", tricky}, {"pelorn:ai:apikey:p1", "sk-1"}}));

  restart();
  EXPECT_EQ(secret_get(ssh_password_key("s1")).value(), tricky);

  ASSERT_EQ(secrets_delete({ai_api_key("p1")}), Written::ToStore);
  EXPECT_EQ(secret_get(ai_api_key("p1")).error().text(), "credential not found: pelorn:ai:apikey:p1");
  EXPECT_EQ(stored(), json({{"pelorn:ssh:password:s1", tricky}}));

  // Deleting what is not there succeeds without asking the store anything.
  const int writes = keyring_->writes(), reads = keyring_->reads();
  EXPECT_EQ(secrets_delete({ssh_password_key("nobody"), ssh_passphrase_key("nobody"), "pelorn:ssh:privatekey:nobody"}),
            Written::ToStore);
  EXPECT_EQ(keyring_->writes(), writes);
  EXPECT_EQ(keyring_->reads(), reads);
}

// An entry that cannot be parsed takes no change (its secrets would be lost): the store counts as
// failing, with that reason, and what is saved is kept for the run.
TEST_F(SecretStoreTest, AnUnparsableEntryIsNeverOverwritten) {
  const char* kEntries[] = {"not json", "[]", R"({"a":1})", R"({"a":"b"} trailing)", R"({"a":null})", ""};
  for (const char* entry : kEntries) {
    SCOPED_TRACE(entry);
    keyring_->set_entry(kStoreAccount, entry);
    restart();
    const StoreStatus status = store_status();
    EXPECT_EQ(status.state, StoreState::Failing);
    EXPECT_EQ(status.detail, kUnreadable);
    EXPECT_FALSE(secret_get("a").ok());

    EXPECT_EQ(secret_set(ssh_password_key("s1"), "pw"), Written::ForThisRun);
    EXPECT_EQ(secret_get(ssh_password_key("s1")).value(), "pw");
    keyring_->set_entry(ssh_password_key("legacy"), "x");
    import_legacy_entries({ssh_password_key("legacy")});
    EXPECT_TRUE(recheck_store().state == StoreState::Failing);
    EXPECT_EQ(keyring_->store_entry(), entry);
  }
}

TEST_F(SecretStoreTest, WritesKeepWhatAnotherInstanceStoredMeanwhile) {
  ASSERT_EQ(secret_set("mine:1", "a"), Written::ToStore);
  // The other instance loaded the same entry and has since added and removed secrets of its own.
  keyring_->set_entry(kStoreAccount, R"({"mine:1":"a","theirs:1":"b"})");

  ASSERT_EQ(secret_set("mine:2", "c"), Written::ToStore);
  EXPECT_EQ(stored(), json({{"mine:1", "a"}, {"mine:2", "c"}, {"theirs:1", "b"}}));
  EXPECT_EQ(secret_get("theirs:1").value(), "b");

  keyring_->set_entry(kStoreAccount, R"({"mine:2":"c","theirs:1":"b","theirs:2":"d"})");
  ASSERT_EQ(secrets_delete({"mine:2"}), Written::ToStore);
  EXPECT_EQ(stored(), json({{"theirs:1", "b"}, {"theirs:2", "d"}}));  // mine:1 stays deleted by them
  EXPECT_FALSE(secret_get("mine:1").ok());

  // An entry removed by the user is recreated from what this process holds.
  keyring_->remove_entry(kStoreAccount);
  ASSERT_EQ(secret_set("mine:3", "e"), Written::ToStore);
  EXPECT_EQ(stored(), json({{"mine:3", "e"}, {"theirs:1", "b"}, {"theirs:2", "d"}}));
}

// A store that stops working during the run, however it does: what is saved or removed is kept
// for the run, the status says what the write found (the watch hears of it once), later changes
// wait for no store call, and the check that finds it working again writes all of it.
TEST_F(SecretStoreTest, AStoreThatStopsWorkingMidRunKeepsWhatIsSavedForTheRun) {
  struct Case {
    const char* label;
    void (*break_store)(test::FakeKeyring&);
    StoreState state;
    const char* detail;
  };
  const Case kCases[] = {
      {"locked", [](test::FakeKeyring& k) { k.set_locked(true); }, StoreState::Locked, "the default keyring is locked"},
      {"silent", [](test::FakeKeyring& k) { k.set_silent(true); }, StoreState::NotAnswering,
       "the credential store did not answer within 5 s"},
      {"refusing", [](test::FakeKeyring& k) { k.set_refusing(true); }, StoreState::Failing,
       "the store refuses every request"},
      {"refusing writes only", [](test::FakeKeyring& k) { k.set_fail_writes(true); }, StoreState::Failing,
       "writing the credential failed: fake write failure"},
      {"entry spoilt meanwhile", [](test::FakeKeyring& k) { k.set_entry(kStoreAccount, "not json"); },
       StoreState::Failing, kUnreadable},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    keyring_ = test::install_fake_credential_store();
    std::vector<StoreStatus> heard;
    StoreFailureWatch watch([&](const StoreStatus& status) { heard.push_back(status); });
    ASSERT_EQ(secret_set("kept", "1"), Written::ToStore);
    ASSERT_EQ(secret_set("gone", "2"), Written::ToStore);
    const auto before = keyring_->store_entry();
    c.break_store(*keyring_);

    EXPECT_EQ(secret_set("new", "3"), Written::ForThisRun);
    EXPECT_EQ(secret_get("new").value(), "3");
    const StoreStatus status = store_status();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.detail, c.detail);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].state, c.state);

    // Known not to work now: in memory at once, without a call into the store.
    const int reads = keyring_->reads(), writes = keyring_->writes();
    EXPECT_EQ(secret_set("later", "4"), Written::ForThisRun);
    EXPECT_EQ(secrets_delete({"gone"}), Written::ForThisRun);
    EXPECT_FALSE(secret_get("gone").ok());
    EXPECT_EQ(keyring_->reads(), reads);
    EXPECT_EQ(keyring_->writes(), writes);
    EXPECT_EQ(heard.size(), 1u);

    keyring_->set_locked(false);
    keyring_->set_silent(false);
    keyring_->set_refusing(false);
    keyring_->set_fail_writes(false);
    if (keyring_->store_entry() != before) keyring_->set_entry(kStoreAccount, *before);
    EXPECT_TRUE(recheck_store().working());
    EXPECT_EQ(stored(), json({{"kept", "1"}, {"new", "3"}, {"later", "4"}}));
  }
}

// Removals an earlier change could not make go into the entry before what was kept in memory
// since: a key removed and then saved again keeps what was saved, and nothing else is touched
// (another instance files its secrets in the same entry).
TEST_F(SecretStoreTest, RemovalsLeftFromEarlierGoBeforeWhatWasKeptSince) {
  keyring_->set_entry(kStoreAccount, R"({"mine:old":"o","mine:again":"old","theirs":"t"})");
  keyring_->set_silent(true);
  restart();
  ASSERT_EQ(store_status().state, StoreState::NotAnswering);
  ASSERT_EQ(secret_set("mine:again", "new"), Written::ForThisRun);
  keyring_->set_silent(false);
  EXPECT_TRUE(recheck_store({"mine:old", "mine:again"}).working());
  EXPECT_EQ(stored(), json({{"mine:again", "new"}, {"theirs", "t"}}));

  // At a start: by the check, or, checked already, as any removal.
  for (bool checked_before : {false, true}) {
    SCOPED_TRACE(checked_before ? "checked before" : "the start's check");
    keyring_->set_entry(kStoreAccount, R"({"mine:old":"o","theirs":"t"})");
    restart();
    if (checked_before) {
      ASSERT_TRUE(keychain_available());
    }
    EXPECT_TRUE(run_store_check({"mine:old"}).working());
    EXPECT_EQ(stored(), json({{"theirs", "t"}}));
    EXPECT_FALSE(secret_get("mine:old").ok());
  }
}

TEST_F(SecretStoreTest, WithoutAStoreSecretsLastForTheRunOnly) {
  keyring_->set_unavailable(true);
  restart();
  EXPECT_FALSE(keychain_available());
  ASSERT_EQ(secret_set("k", "v"), Written::ForThisRun);
  EXPECT_EQ(secret_get("k").value(), "v");
  ASSERT_EQ(secrets_delete({"k"}), Written::ForThisRun);
  EXPECT_FALSE(secret_get("k").ok());
  ASSERT_EQ(secret_set("k2", "v2"), Written::ForThisRun);

  keyring_->set_unavailable(false);
  EXPECT_FALSE(keychain_available());  // fixed for the run
  EXPECT_EQ(keyring_->writes(), 0);

  // An explicit check finds the store back and keeps what was set and removed meanwhile.
  keyring_->set_entry(kStoreAccount, R"({"old":"o","gone":"g"})");
  ASSERT_EQ(secrets_delete({"gone"}), Written::ForThisRun);
  EXPECT_TRUE(recheck_store().working());
  EXPECT_TRUE(keychain_available());
  EXPECT_EQ(stored(), json({{"k2", "v2"}, {"old", "o"}}));
  EXPECT_EQ(secret_get("old").value(), "o");
}

TEST_F(SecretStoreTest, TheStatusSaysWhatTheStoreIs) {
  struct Case {
    const char* label;
    void (*set_up)(test::FakeKeyring&);
    StoreState state;
    const char* detail;
  };
  const Case kCases[] = {
      {"working", [](test::FakeKeyring&) {}, StoreState::Working, ""},
      {"no store", [](test::FakeKeyring& k) { k.set_unavailable(true); }, StoreState::None,
       "no Secret Service on the session bus"},
      {"locked", [](test::FakeKeyring& k) { k.set_locked(true); }, StoreState::Locked, "the default keyring is locked"},
      {"silent", [](test::FakeKeyring& k) { k.set_silent(true); }, StoreState::NotAnswering,
       "the credential store did not answer within 5 s"},
      {"refusing", [](test::FakeKeyring& k) { k.set_refusing(true); }, StoreState::Failing,
       "the store refuses every request"},
      // The secrets entry is read; the verification entry is not: the store cannot be trusted with
      // new secrets either.
      {"verification entry unreadable",
       [](test::FakeKeyring& k) { k.set_fail_read(std::string(kVerificationAccount)); }, StoreState::Failing,
       "reading the credential failed: fake read failure"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    keyring_ = test::install_fake_credential_store();
    c.set_up(*keyring_);
    const StoreStatus status = store_status();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.detail, c.detail);
    EXPECT_EQ(keychain_available(), c.state == StoreState::Working);
    // Only a working store takes a secret; otherwise it is kept for the run.
    EXPECT_EQ(secret_set("k", "v"), c.state == StoreState::Working ? Written::ToStore : Written::ForThisRun);
    EXPECT_EQ(secret_get("k").value(), "v");
    EXPECT_EQ(stored().contains("k"), c.state == StoreState::Working);
  }
}

// A save during the start's check does not wait for it; the check puts what was saved (or
// removed) meanwhile into the store's entry once it finds the store working.
TEST_F(SecretStoreTest, ChangesDuringTheFirstCheckReachTheStore) {
  using namespace std::chrono_literals;
  keyring_->set_entry(kStoreAccount, R"({"old":"o","gone":"g"})");
  restart();
  keyring_->hold_calls();
  begin_store_check();
  auto check = std::async(std::launch::async, [] { return run_store_check(); });
  while (keyring_->held_calls() == 0) std::this_thread::sleep_for(1ms);

  auto saved = std::async(std::launch::async, [] {
    return secret_set("new", "n") == Written::ForThisRun && secrets_delete({"gone"}) == Written::ForThisRun;
  });
  const auto answered = saved.wait_for(2s);
  keyring_->release_calls();
  ASSERT_EQ(answered, std::future_status::ready) << "a save waited for the check of the store";
  EXPECT_TRUE(saved.get());
  EXPECT_TRUE(check.get().working());
  EXPECT_EQ(stored(), json({{"new", "n"}, {"old", "o"}}));
  EXPECT_EQ(secret_get("old").value(), "o");
  EXPECT_FALSE(secret_get("gone").ok());
}

// While an explicit check waits on a slow store, secrets are set, read and removed at once in
// memory, as the status before it says; none of them is lost when the check finds the store back.
TEST_F(SecretStoreTest, ARecheckHoldsUpOnlyItsCaller) {
  using namespace std::chrono_literals;
  keyring_->set_silent(true);
  restart();
  ASSERT_EQ(store_status().state, StoreState::NotAnswering);
  ASSERT_EQ(secret_set("before", "1"), Written::ForThisRun);

  keyring_->set_silent(false);
  keyring_->hold_calls();
  auto recheck = std::async(std::launch::async, [] { return recheck_store(); });
  while (keyring_->held_calls() == 0) std::this_thread::sleep_for(1ms);

  auto meanwhile = std::async(std::launch::async, [] {
    const bool set = secret_set("during", "2") == Written::ForThisRun && secrets_delete({"before"}) == Written::ForThisRun;
    return set && secret_get("during").ok() && store_status().state == StoreState::NotAnswering;
  });
  const auto answered = meanwhile.wait_for(2s);
  keyring_->release_calls();
  ASSERT_EQ(answered, std::future_status::ready) << "the store's slowness held up others than the check";
  EXPECT_TRUE(meanwhile.get());

  EXPECT_TRUE(recheck.get().working());
  EXPECT_EQ(stored(), json({{"during", "2"}}));
  EXPECT_EQ(secret_get("during").value(), "2");
  EXPECT_FALSE(secret_get("before").ok());
}

TEST_F(SecretStoreTest, LegacyEntriesFillOnlyMissingKeysAndStayInPlace) {
  keyring_->set_entry(kStoreAccount, R"({"pelorn:ai:apikey:p1":"current"})");
  keyring_->set_entry("pelorn:ai:apikey:p1", "legacy-old");
  keyring_->set_entry("pelorn:ai:apikey:p2", "legacy-2");
  restart();

  import_legacy_entries({"pelorn:ai:apikey:p1", "pelorn:ai:apikey:p2", "pelorn:ai:apikey:none"});
  EXPECT_EQ(stored(), json({{"pelorn:ai:apikey:p1", "current"}, {"pelorn:ai:apikey:p2", "legacy-2"}}));
  EXPECT_EQ(keyring_->entry("pelorn:ai:apikey:p2"), "legacy-2");

  const int writes = keyring_->writes();
  import_legacy_entries({"pelorn:ai:apikey:p1", "pelorn:ai:apikey:none"});
  EXPECT_EQ(keyring_->writes(), writes);
}

}  // namespace
}  // namespace pelorn::storage
