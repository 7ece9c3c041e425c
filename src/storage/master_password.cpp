#include "storage/master_password.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "util/time.hpp"
#include "util/utf8.hpp"

namespace pelorn::storage {

namespace {

// The legacy columns that may hold values sealed under the master key, in the order a change
// re-seals them. Their names reach SQL text, so only these fixed lists are ever used.
struct SealedColumn {
  std::string_view table;
  std::string_view column;
};
constexpr std::array<SealedColumn, 4> kSealedColumns{{
    {"servers", "password_enc"},
    {"servers", "passphrase_enc"},
    {"ssh_keys", "passphrase_enc"},
    {"ai_providers", "api_key_enc"},
}};
constexpr std::array<std::string_view, 3> kSealedTables{"servers", "ssh_keys", "ai_providers"};
constexpr std::array<std::string_view, 3> kSealedColumnNames{"password_enc", "passphrase_enc", "api_key_enc"};

ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string read_text(const Row& r) { return r.text(0); }

// A crypto failure while re-sealing is shown in the storage error's wording, as it always has been.
std::string reseal_error(const CryptoError& e) { return StorageError::invalid_parameter(e.text()).text(); }

// One statement whose failure is reported as its display text.
Result<void> run(Db& db, std::string_view sql, Params params) {
  auto r = db.execute(sql, params);
  if (!r) return fail(r.error().text());
  return {};
}

// The bytes as text when they are UTF-8; otherwise the error says where they are not.
Result<std::string> utf8_text(ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto error = util::utf8_error(text)) return fail(std::move(*error));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

StorageResult<bool> master_salt_exists(Db& db) {
  PELORN_TRY_ASSIGN(auto row, db.query_optional("SELECT 1 FROM settings WHERE key = 'master_salt'", {},
                                                [](const Row&) { return true; }));
  return row.has_value();
}

StorageResult<MasterRows> load_master_rows(Db& db) {
  PELORN_TRY_ASSIGN(const std::string salt_hex,
                    db.query_one("SELECT value FROM settings WHERE key = 'master_salt'", {}, read_text));
  PELORN_TRY_ASSIGN(const std::string verify_hex,
                    db.query_one("SELECT value FROM settings WHERE key = 'master_verify'", {}, read_text));
  const Bytes salt = hex_decode(salt_hex);
  if (salt.size() != kSaltSize) return fail(StorageError::invalid_parameter("corrupt master salt"));
  MasterRows rows{};
  std::copy(salt.begin(), salt.end(), rows.salt.begin());
  rows.sealed_marker = hex_decode(verify_hex);
  return rows;
}

bool opens_marker(const Key& key, ByteView sealed_marker) {
  auto opened = decrypt(key, sealed_marker);
  return opened && std::equal(opened->begin(), opened->end(), kVerifyMarker.begin(), kVerifyMarker.end());
}

Result<void> store_new_master(Db& db, const SaltedKey& fresh) {
  auto sealed = encrypt(fresh.key, bytes_of(kVerifyMarker));
  if (!sealed) return fail(sealed.error().text());
  const std::string now = util::now_text();

  auto tx = db.begin_immediate();
  if (!tx) return fail(tx.error().text());
  PELORN_TRY(run(db, "INSERT INTO settings (key, value, updated_at) VALUES ('master_salt', ?1, ?2)",
                 {hex_encode(fresh.salt), now}));
  PELORN_TRY(run(db, "INSERT INTO settings (key, value, updated_at) VALUES ('master_verify', ?1, ?2)",
                 {hex_encode(*sealed), now}));
  if (auto done = tx->commit(); !done) return fail(done.error().text());
  return {};
}

Result<void> reencrypt_column(Db& db, std::string_view table, std::string_view column, const Key& old_key,
                              const Key& new_key) {
  if (!listed(kSealedTables, table) || !listed(kSealedColumnNames, column))
    return fail(fmt::format("invalid table/column: {}.{}", table, column));

  struct Sealed {
    std::string id;
    Bytes value;
  };
  std::vector<Sealed> rows;
  {
    auto stmt = db.prepare(fmt::format("SELECT id, {1} FROM {0} WHERE {1} IS NOT NULL", table, column));
    if (!stmt) return fail(stmt.error().text());
    // Only text ids with BLOB values were ever sealed; a TEXT value is an old clear-text secret
    // that the readers take as it is, so it keeps its value. A failure while stepping ends the
    // list: what was read is still re-sealed, the rest keeps its old value.
    for (auto has_row = stmt->step(); has_row && *has_row; has_row = stmt->step()) {
      sqlite3_stmt* s = stmt->handle();
      if (sqlite3_column_type(s, 0) != SQLITE_TEXT || sqlite3_column_type(s, 1) != SQLITE_BLOB) continue;
      const Row row = stmt->row();
      rows.push_back({row.text(0), row.blob(1)});
    }
  }

  const std::string update = fmt::format("UPDATE {} SET {} = ?1 WHERE id = ?2", table, column);
  for (const auto& row : rows) {
    auto plain = decrypt(old_key, row.value);
    if (!plain) return fail(reseal_error(plain.error()));
    auto resealed = encrypt(new_key, *plain);
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!resealed) return fail(reseal_error(resealed.error()));
    PELORN_TRY(run(db, update, {*resealed, row.id}));
  }
  return {};
}

Result<void> rekey_master(Db& db, const Key& old_key, const SaltedKey& fresh) {
  auto tx = db.begin_immediate();
  if (!tx) return fail(tx.error().text());
  for (const auto& [table, column] : kSealedColumns) PELORN_TRY(reencrypt_column(db, table, column, old_key, fresh.key));

  auto sealed = encrypt(fresh.key, bytes_of(kVerifyMarker));
  if (!sealed) return fail(sealed.error().text());
  const std::string now = util::now_text();
  PELORN_TRY(run(db, "UPDATE settings SET value = ?1, updated_at = ?2 WHERE key = 'master_salt'",
                 {hex_encode(fresh.salt), now}));
  PELORN_TRY(run(db, "UPDATE settings SET value = ?1, updated_at = ?2 WHERE key = 'master_verify'",
                 {hex_encode(*sealed), now}));
  if (auto done = tx->commit(); !done) return fail(done.error().text());
  return {};
}

Result<std::string> decrypt_stored_credential(const std::optional<std::array<std::uint8_t, kKeySize>>& key,
                                              const std::optional<Bytes>& value) {
  if (!value) return std::string();
  if (!key) return utf8_text(*value);
  auto plain = decrypt(ByteView(*key), *value);
  if (!plain) return fail(plain.error().text());
  auto text = utf8_text(*plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  return text;
}

std::string decrypt_stored_credential_with_key(const std::optional<std::array<std::uint8_t, kKeySize>>& key,
                                               const std::optional<Bytes>& value) {
  auto text = decrypt_stored_credential(key, value);
  return text ? std::move(*text) : std::string();
}

}  // namespace pelorn::storage
