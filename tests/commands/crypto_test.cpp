// The master-password commands against a real database and the real Argon2id (each set, verify
// and change pays it, so the cases are grouped into few tests).
#include "commands/crypto.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "state/app_state.hpp"
#include "storage/crypto.hpp"
#include "storage/master_password.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_db.hpp"

namespace pelorn::commands {
namespace {

constexpr std::string_view kWrongKeyText =
    "SQLite error: Invalid parameter name: decryption failed \u2014 wrong key or corrupted data";

storage::ByteView view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

storage::Key key_of(const state::MasterKey& bytes) { return storage::Key(std::span<const std::uint8_t, 32>(bytes)); }

struct Fixture {
  test::TestAppState app_state;
  test::FakeAppHandle handle;
  bridge::CommandContext ctx{app_state.state(), handle};

  std::optional<std::string> setting(std::string_view key) {
    auto lock = ctx.state.lock_db();
    auto v = lock.db().query_optional("SELECT value FROM settings WHERE key = ?1", {key},
                                      [](const storage::Row& r) { return r.text(0); });
    EXPECT_TRUE(v.ok());
    return *v;
  }
  void exec(std::string_view sql, storage::Params params = {}) {
    auto lock = ctx.state.lock_db();
    auto r = lock.db().execute(sql, params);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  void add_server(std::string_view id, const std::optional<storage::Bytes>& password_enc) {
    exec("INSERT INTO servers (id, name, host, username, auth_type, password_enc, created_at, updated_at) "
         "VALUES (?1, 'n', 'h', 'u', 'password', ?2, 't', 't')",
         {id, password_enc});
  }
  // Every row of the four sealed columns and the two master rows, as one comparable text.
  std::string snapshot() {
    auto lock = ctx.state.lock_db();
    auto rows = lock.db().query_all(
        "SELECT 's' || id, hex(password_enc), hex(passphrase_enc) FROM servers "
        "UNION ALL SELECT 'k' || id, hex(passphrase_enc), '' FROM ssh_keys "
        "UNION ALL SELECT key, value, updated_at FROM settings WHERE key LIKE 'master_%' ORDER BY 1",
        {}, [](const storage::Row& r) { return r.text(0) + "|" + r.text(1) + "|" + r.text(2) + "\n"; });
    EXPECT_TRUE(rows.ok());
    std::string out;
    for (const auto& row : *rows) out += row;
    return out;
  }
  std::optional<state::MasterKey> held() { return ctx.state.master_key(); }
};

TEST(MasterPasswordCommands, SetVerifyLockLifecycle) {
  Fixture f;
  EXPECT_EQ(*master_password_exists(f.ctx), false);
  EXPECT_EQ(master_password_verify(f.ctx, "pw").error(), "SQLite error: Query returned no rows");
  master_password_lock(f.ctx);  // nothing to lock is fine

  ASSERT_TRUE(master_password_set(f.ctx, "correct horse").ok());
  EXPECT_TRUE(*master_password_exists(f.ctx));
  const auto salt = f.setting("master_salt"), verify = f.setting("master_verify");
  ASSERT_TRUE(salt && verify);
  EXPECT_EQ(salt->size(), 32u);
  EXPECT_EQ(verify->size(), 82u);
  EXPECT_EQ(storage::hex_encode(storage::hex_decode(*salt)), *salt) << "lower-case hex";
  const auto key = f.held();
  ASSERT_TRUE(key);

  EXPECT_EQ(master_password_set(f.ctx, "other").error(), "Master password already set. Use change instead.");
  EXPECT_EQ(f.setting("master_salt"), salt);
  EXPECT_EQ(f.setting("master_verify"), verify);
  EXPECT_EQ(f.held(), key);

  // A wrong password answers false and keeps the key already held.
  EXPECT_EQ(*master_password_verify(f.ctx, "correct horsE"), false);
  EXPECT_EQ(f.held(), key);

  master_password_lock(f.ctx);
  EXPECT_FALSE(f.held());
  master_password_lock(f.ctx);
  EXPECT_EQ(*master_password_verify(f.ctx, "wrong"), false);
  EXPECT_FALSE(f.held());
  EXPECT_EQ(*master_password_verify(f.ctx, "correct horse"), true);
  EXPECT_EQ(f.held(), key);
}

TEST(MasterPasswordCommands, EmptyPasswordIsAPassword) {
  Fixture f;
  ASSERT_TRUE(master_password_set(f.ctx, "").ok());
  master_password_lock(f.ctx);
  EXPECT_EQ(*master_password_verify(f.ctx, ""), true);
}

TEST(MasterPasswordCommands, DamagedRowsAreRefusedWithoutDerivingAKey) {
  struct Case {
    const char* label;
    const char* salt;  // nullptr: no row
    const char* verify;
    const char* expect;
  };
  const Case cases[] = {
      {"salt of 30 digits", "000102030405060708090a0b0c0d0e", "00", "SQLite error: Invalid parameter name: corrupt master salt"},
      {"salt not hex", "zz0102030405060708090a0b0c0d0e0f", "00", "SQLite error: Invalid parameter name: corrupt master salt"},
      {"verifier missing", "000102030405060708090a0b0c0d0e0f", nullptr, "SQLite error: Query returned no rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    f.exec("INSERT INTO settings (key, value, updated_at) VALUES ('master_salt', ?1, 't')", {c.salt});
    if (c.verify) f.exec("INSERT INTO settings (key, value, updated_at) VALUES ('master_verify', ?1, 't')", {c.verify});
    EXPECT_EQ(master_password_verify(f.ctx, "pw").error(), c.expect);
    EXPECT_EQ(master_password_change(f.ctx, "pw", "new").error(), c.expect);
  }
}

TEST(MasterPasswordCommands, ChangeReSealsEveryLegacyValueUnderTheNewPassword) {
  Fixture f;
  ASSERT_TRUE(master_password_set(f.ctx, "old").ok());
  const storage::Key old_key = key_of(*f.held());
  f.add_server("sealed", *storage::encrypt(old_key, view("s3cret")));
  f.add_server("empty", std::nullopt);
  f.add_server("clear", std::nullopt);
  f.exec("UPDATE servers SET password_enc = 'plain text' WHERE id = 'clear'");
  f.exec("UPDATE servers SET passphrase_enc = ?1 WHERE id = 'empty'", {*storage::encrypt(old_key, view("pp"))});
  f.exec("INSERT INTO ssh_keys (id, name, key_type, file_path, passphrase_enc, created_at, updated_at) "
         "VALUES ('k', 'k', 'ed25519', '/k', ?1, 't', 't')",
         {*storage::encrypt(old_key, view("kp"))});
  f.exec("INSERT INTO ai_providers (id, name, provider_type, api_key_enc, model, created_at, updated_at) "
         "VALUES ('a', 'a', 'openai', ?1, 'm', 't', 't')",
         {*storage::encrypt(old_key, view("sk-1"))});

  // Wrong old password: nothing changes, not even the held key.
  const std::string before = f.snapshot();
  const auto old_held = f.held();
  EXPECT_EQ(master_password_change(f.ctx, "0ld", "new").error(), "master password is incorrect");
  EXPECT_EQ(f.snapshot(), before);
  EXPECT_EQ(f.held(), old_held);

  // Change while locked: it proves the old password by itself and unlocks under the new one.
  master_password_lock(f.ctx);
  ASSERT_TRUE(master_password_change(f.ctx, "old", "new").ok());
  ASSERT_TRUE(f.held());
  const storage::Key new_key = key_of(*f.held());

  auto lock = f.ctx.state.lock_db();
  auto& db = lock.db();
  auto blob = [&](std::string_view sql) {
    return *db.query_one(sql, {}, [](const storage::Row& r) { return r.optional_blob(0); });
  };
  struct Sealed {
    const char* sql;
    const char* plain;
  };
  for (const Sealed& s : {Sealed{"SELECT password_enc FROM servers WHERE id = 'sealed'", "s3cret"},
                          Sealed{"SELECT passphrase_enc FROM servers WHERE id = 'empty'", "pp"},
                          Sealed{"SELECT passphrase_enc FROM ssh_keys", "kp"},
                          Sealed{"SELECT api_key_enc FROM ai_providers", "sk-1"}}) {
    SCOPED_TRACE(s.sql);
    const auto value = blob(s.sql);
    ASSERT_TRUE(value);
    auto opened = storage::decrypt(new_key, *value);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), s.plain);
    EXPECT_FALSE(storage::decrypt(old_key, *value).ok());
  }
  EXPECT_FALSE(blob("SELECT password_enc FROM servers WHERE id = 'empty'"));
  EXPECT_EQ(*db.query_one("SELECT typeof(password_enc) || ':' || password_enc FROM servers WHERE id = 'clear'", {},
                          [](const storage::Row& r) { return r.text(0); }),
            "text:plain text");
}

// A change is all or nothing: whether a legacy value does not open or a later write fails, every
// value and both rows stay under the old password, and the old key stays held.
TEST(MasterPasswordCommands, FailedChangeLeavesEverythingUnderTheOldPassword) {
  struct Case {
    const char* label;
    bool foreign_value;    // a second server whose value was sealed under another key
    const char* sabotage;  // SQL run once the values are in place
    std::string_view expect;
  };
  const Case cases[] = {
      {"a value sealed under another key", true, nullptr, kWrongKeyText},
      {"the verifier's update fails", false,
       "CREATE TRIGGER fail_verify BEFORE UPDATE ON settings WHEN NEW.key = 'master_verify' "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
       "SQLite error: injected failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    ASSERT_TRUE(master_password_set(f.ctx, "old").ok());
    const storage::Key old_key = key_of(*f.held());
    // Inserted first, so it is re-sealed before the walk reaches anything that fails.
    f.add_server("mine", *storage::encrypt(old_key, view("mine")));
    if (c.foreign_value) {
      std::array<std::uint8_t, 32> other{};
      other.fill(7);
      f.add_server("foreign", *storage::encrypt(storage::Key(other), view("theirs")));
    }
    if (c.sabotage) f.exec(c.sabotage);
    const std::string before = f.snapshot();
    const auto held = f.held();

    EXPECT_EQ(master_password_change(f.ctx, "old", "new").error(), c.expect);
    EXPECT_EQ(f.snapshot(), before);
    EXPECT_EQ(f.held(), held);
    master_password_lock(f.ctx);
    EXPECT_EQ(*master_password_verify(f.ctx, "old"), true);
  }
}

// A failing second insert leaves no salt without its verifier: the master password stays absent.
TEST(MasterPasswordCommands, FailedSetLeavesNoHalfPassword) {
  Fixture f;
  f.exec("CREATE TRIGGER fail_verify BEFORE INSERT ON settings WHEN NEW.key = 'master_verify' "
         "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  EXPECT_EQ(master_password_set(f.ctx, "pw").error(), "SQLite error: injected failure");
  EXPECT_EQ(*master_password_exists(f.ctx), false);
  EXPECT_FALSE(f.setting("master_salt"));
  EXPECT_FALSE(f.held());
}

}  // namespace
}  // namespace pelorn::commands
