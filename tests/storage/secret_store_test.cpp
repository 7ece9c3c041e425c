#include "storage/secret_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_credential_store.hpp"

namespace pelorn::storage {
namespace {

using nlohmann::json;

constexpr const char* kUnreadable =
    "keychain operation failed: the stored secrets entry is not a JSON object of texts; it was left "
    "unchanged so that its secrets are not lost";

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
  EXPECT_EQ(read_verification_entry().value(), true);

  // A later start loads the entry and writes nothing.
  const int writes = keyring_->writes();
  restart();
  EXPECT_TRUE(keychain_available());
  EXPECT_EQ(keyring_->writes(), writes);
}

TEST_F(SecretStoreTest, SetGetDeleteAndSurviveARestart) {
  const std::string tricky = "p\"a\\s\ns\u00e9\U0001F511\x01";
  ASSERT_TRUE(secret_set(ssh_password_key("s1"), "first").ok());
  ASSERT_TRUE(secret_set(ssh_password_key("s1"), tricky).ok());
  ASSERT_TRUE(secret_set(ai_api_key("p1"), "sk-1").ok());
  EXPECT_EQ(secret_get("pelorn:ssh:password:s1").value(), tricky);
  EXPECT_EQ(stored(), json({{"pelorn:ssh:password:s1", tricky}, {"pelorn:ai:apikey:p1", "sk-1"}}));

  restart();
  EXPECT_EQ(secret_get(ssh_password_key("s1")).value(), tricky);

  ASSERT_TRUE(secret_delete(ai_api_key("p1")).ok());
  EXPECT_EQ(secret_get(ai_api_key("p1")).error().text(), "credential not found: pelorn:ai:apikey:p1");
  EXPECT_EQ(stored(), json({{"pelorn:ssh:password:s1", tricky}}));

  // Deleting what is not there succeeds without rewriting the entry.
  const int writes = keyring_->writes();
  EXPECT_TRUE(secret_delete(ssh_passphrase_key("nobody")).ok());
  EXPECT_EQ(keyring_->writes(), writes);
}

TEST_F(SecretStoreTest, AnUnparsableEntryIsNeverOverwritten) {
  const char* kEntries[] = {"not json", "[]", R"({"a":1})", R"({"a":"b"} trailing)", R"({"a":null})", ""};
  for (const char* entry : kEntries) {
    SCOPED_TRACE(entry);
    keyring_->set_entry(kStoreAccount, entry);
    restart();
    EXPECT_TRUE(keychain_available());  // the store works; its entry is what cannot be read
    EXPECT_FALSE(secret_get("a").ok());

    auto set = secret_set(ssh_password_key("s1"), "pw");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().text(), kUnreadable);
    EXPECT_FALSE(secret_get(ssh_password_key("s1")).ok());
    keyring_->set_entry(ssh_password_key("legacy"), "x");
    import_legacy_entries({ssh_password_key("legacy")});
    EXPECT_EQ(keyring_->store_entry(), entry);
  }
}

TEST_F(SecretStoreTest, WritesKeepWhatAnotherInstanceStoredMeanwhile) {
  ASSERT_TRUE(secret_set("mine:1", "a").ok());
  // The other instance loaded the same entry and has since added and removed secrets of its own.
  keyring_->set_entry(kStoreAccount, R"({"mine:1":"a","theirs:1":"b"})");

  ASSERT_TRUE(secret_set("mine:2", "c").ok());
  EXPECT_EQ(stored(), json({{"mine:1", "a"}, {"mine:2", "c"}, {"theirs:1", "b"}}));
  EXPECT_EQ(secret_get("theirs:1").value(), "b");

  keyring_->set_entry(kStoreAccount, R"({"mine:2":"c","theirs:1":"b","theirs:2":"d"})");
  ASSERT_TRUE(secret_delete("mine:2").ok());
  EXPECT_EQ(stored(), json({{"theirs:1", "b"}, {"theirs:2", "d"}}));  // mine:1 stays deleted by them
  EXPECT_FALSE(secret_get("mine:1").ok());

  // An entry removed by the user is recreated from what this process holds.
  keyring_->remove_entry(kStoreAccount);
  ASSERT_TRUE(secret_set("mine:3", "e").ok());
  EXPECT_EQ(stored(), json({{"mine:3", "e"}, {"theirs:1", "b"}, {"theirs:2", "d"}}));
}

TEST_F(SecretStoreTest, AFailedWriteIsReportedAndLeavesNothingBehind) {
  ASSERT_TRUE(secret_set("kept", "1").ok());
  keyring_->set_fail_writes(true);

  auto set = secret_set("new", "2");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().text(), "keychain operation failed: writing the credential failed: fake write failure");
  EXPECT_FALSE(secret_get("new").ok());

  auto removed = secret_delete("kept");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(secret_get("kept").value(), "1");
  EXPECT_EQ(stored(), json({{"kept", "1"}}));
}

TEST_F(SecretStoreTest, WithoutAStoreSecretsLastForTheRunOnly) {
  keyring_->set_unavailable(true);
  restart();
  EXPECT_FALSE(keychain_available());
  ASSERT_TRUE(secret_set("k", "v").ok());
  EXPECT_EQ(secret_get("k").value(), "v");
  ASSERT_TRUE(secret_delete("k").ok());
  EXPECT_FALSE(secret_get("k").ok());
  ASSERT_TRUE(secret_set("k2", "v2").ok());

  keyring_->set_unavailable(false);
  EXPECT_FALSE(keychain_available());  // fixed for the run
  EXPECT_EQ(keyring_->writes(), 0);

  // An explicit check finds the store back and keeps what was set meanwhile.
  keyring_->set_entry(kStoreAccount, R"({"old":"o"})");
  EXPECT_TRUE(reprobe_keychain());
  EXPECT_TRUE(keychain_available());
  EXPECT_EQ(stored(), json({{"k2", "v2"}, {"old", "o"}}));
  EXPECT_EQ(secret_get("old").value(), "o");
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
