#include "storage/secret_migration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "storage/db.hpp"
#include "storage/migrations.hpp"
#include "storage/keychain_check.hpp"
#include "storage/secret_store.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace pelorn::storage {
namespace {

using nlohmann::json;

Blob bytes(std::string_view text) { return Blob(text.begin(), text.end()); }

// What a database of an earlier version holds: secrets in plain text in the legacy columns, or
// sealed under the master password (bytes that are not UTF-8), or key ids of legacy entries.
class LegacySecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring_ = test::install_fake_credential_store();
    auto db = Db::open(dir_ / "pelorn.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(run_migrations(*db).ok());
    const Blob sealed = {0xff, 0x00, 0x9c, 0x41, 0xc3};
    add_server(*db, "plain", bytes("pw1"), bytes("pp1"), std::nullopt);
    add_server(*db, "sealed", sealed, sealed, std::nullopt);
    add_server(*db, "empty", Blob{}, bytes("pp-empty"), std::nullopt);
    add_server(*db, "moved", std::nullopt, bytes("pp-stays"), "pelorn:ssh:password:moved");
    add_provider(*db, "ai-plain", bytes("sk-plain"), std::nullopt);
    add_provider(*db, "ai-sealed", sealed, std::nullopt);
    add_provider(*db, "ai-legacy", std::nullopt, "pelorn:ai:apikey:ai-legacy");
    keyring_->set_entry("pelorn:ssh:password:moved", "legacy-pw");
    keyring_->set_entry("pelorn:ai:apikey:ai-legacy", "legacy-key");
  }

  static void add_server(Db& db, const char* id, std::optional<Blob> password, std::optional<Blob> passphrase,
                         std::optional<std::string> password_key) {
    ASSERT_TRUE(db.execute("INSERT INTO servers (id, name, host, username, auth_type, password_enc, "
                           "passphrase_enc, password_keychain_id, created_at, updated_at) "
                           "VALUES (?1, ?1, 'h', 'u', 'password', ?2, ?3, ?4, 't', 't')",
                           {id, password, passphrase, password_key})
                    .ok());
  }
  static void add_provider(Db& db, const char* id, std::optional<Blob> key, std::optional<std::string> key_id) {
    ASSERT_TRUE(db.execute("INSERT INTO ai_providers (id, name, provider_type, api_key_enc, api_key_keychain_id, "
                           "model, created_at, updated_at) VALUES (?1, ?1, 'openai', ?2, ?3, 'm', 't', 't')",
                           {id, key, key_id})
                    .ok());
  }

  // A start: the state, then the check of the store that moves what it can.
  std::unique_ptr<state::AppState> start() {
    auto state = state::init_app_state(dir_.path());
    EXPECT_TRUE(state.ok());
    if (!state) return nullptr;
    (void)check_keychain_at_start(**state);
    return std::move(state).value();
  }

  // The key id and the legacy column of one secret, as "key id | column" (NULL as "-").
  static std::string columns(state::AppState& state, const char* sql, const char* id) {
    auto lock = state.lock_db();
    auto row = lock.db().query_one(sql, {id}, [](const Row& r) {
      auto key = r.optional_text(0);
      auto value = r.optional_blob(1);
      return (key ? *key : "-") + " | " + (value ? std::string(value->begin(), value->end()) : "-");
    });
    return row ? *row : row.error().text();
  }
  static std::string password(state::AppState& s, const char* id) {
    return columns(s, "SELECT password_keychain_id, password_enc FROM servers WHERE id = ?1", id);
  }
  static std::string passphrase(state::AppState& s, const char* id) {
    return columns(s, "SELECT passphrase_keychain_id, passphrase_enc FROM servers WHERE id = ?1", id);
  }
  static std::string api_key(state::AppState& s, const char* id) {
    return columns(s, "SELECT api_key_keychain_id, api_key_enc FROM ai_providers WHERE id = ?1", id);
  }

  test::TempDir dir_;
  std::shared_ptr<test::FakeKeyring> keyring_;
};

TEST_F(LegacySecrets, StartUpMovesPlainColumnsAndLegacyEntriesIntoTheStore) {
  auto state = start();
  ASSERT_TRUE(state);

  EXPECT_EQ(password(*state, "plain"), "pelorn:ssh:password:plain | -");
  EXPECT_EQ(passphrase(*state, "plain"), "pelorn:ssh:passphrase:plain | -");
  EXPECT_EQ(api_key(*state, "ai-plain"), "pelorn:ai:apikey:ai-plain | -");
  // Sealed and empty values stay; a server selected by its password moves its passphrase along.
  EXPECT_EQ(password(*state, "sealed").substr(0, 4), "- | ");
  EXPECT_EQ(passphrase(*state, "sealed").substr(0, 4), "- | ");
  EXPECT_EQ(password(*state, "empty"), "- | ");
  EXPECT_EQ(passphrase(*state, "empty"), "pelorn:ssh:passphrase:empty | -");
  EXPECT_EQ(api_key(*state, "ai-sealed").substr(0, 4), "- | ");
  // A server whose password is already in the store keeps its legacy passphrase column.
  EXPECT_EQ(passphrase(*state, "moved"), "- | pp-stays");

  EXPECT_EQ(json::parse(*keyring_->store_entry()), json({
                                                        {"pelorn:ssh:password:plain", "pw1"},
                                                        {"pelorn:ssh:passphrase:plain", "pp1"},
                                                        {"pelorn:ssh:passphrase:empty", "pp-empty"},
                                                        {"pelorn:ai:apikey:ai-plain", "sk-plain"},
                                                        {"pelorn:ssh:password:moved", "legacy-pw"},
                                                        {"pelorn:ai:apikey:ai-legacy", "legacy-key"},
                                                    }));
  EXPECT_EQ(secret_get("pelorn:ai:apikey:ai-legacy").value(), "legacy-key");
  EXPECT_EQ(keyring_->entry("pelorn:ai:apikey:ai-legacy"), "legacy-key");  // read, never removed

  // The next start finds nothing left to move and writes nothing.
  state.reset();
  use_credential_store(std::make_unique<test::FakeCredentialStore>(keyring_));
  const int writes = keyring_->writes();
  ASSERT_TRUE(start());
  EXPECT_EQ(keyring_->writes(), writes);
}

TEST_F(LegacySecrets, NothingMovesWithoutAStore) {
  keyring_->set_unavailable(true);
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_EQ(password(*state, "plain"), "- | pw1");
  EXPECT_EQ(api_key(*state, "ai-plain"), "- | sk-plain");
  EXPECT_FALSE(secret_get("pelorn:ai:apikey:ai-legacy").ok());
}

TEST_F(LegacySecrets, AColumnStaysWhenTheStoreRefusesTheSecret) {
  keyring_->set_fail_writes(true);
  // The probe itself must still find the store usable: an entry exists, only writes fail.
  keyring_->set_entry(kStoreAccount, "{}");
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_EQ(password(*state, "plain"), "- | pw1");
  EXPECT_EQ(api_key(*state, "ai-plain"), "- | sk-plain");
  // This run has them all the same.
  EXPECT_EQ(secret_get("pelorn:ai:apikey:ai-plain").value(), "sk-plain");
}

// The move writes to the store with no lock of the database held: while the store takes its
// time, whatever needs the database (the window's server list) goes on.
TEST_F(LegacySecrets, TheMoveHoldsNoDatabaseLockWhileTheStoreTakesItsTime) {
  using namespace std::chrono_literals;
  // The check itself writes nothing here: the first write is the move's.
  keyring_->set_entry(kStoreAccount, "{}");
  auto state = state::init_app_state(dir_.path());
  ASSERT_TRUE(state.ok());
  keyring_->hold_writes();
  auto moving = std::async(std::launch::async, [&] { (void)check_keychain_at_start(**state); });
  for (int i = 0; i < 500 && keyring_->held_calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  const bool store_asked = keyring_->held_calls() > 0;
  auto listed = std::async(std::launch::async, [&] {
    auto lock = (*state)->lock_db();
    return lock.db().query_one("SELECT COUNT(*) FROM servers", {}, [](const Row& r) { return r.int64(0); }).value();
  });
  const auto answered = listed.wait_for(2s);
  keyring_->release_calls();
  moving.get();
  EXPECT_TRUE(store_asked);
  ASSERT_EQ(answered, std::future_status::ready) << "the move held the database while the store took its time";
  EXPECT_EQ(listed.get(), 4);
  EXPECT_EQ(password(**state, "plain"), "pelorn:ssh:password:plain | -");
}

}  // namespace
}  // namespace pelorn::storage
