#include "storage/secret_migration.hpp"

#include <optional>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "storage/secret_store.hpp"

namespace pelorn::storage {

namespace {

bool valid_utf8(const Blob& bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const unsigned char c = bytes[i];
    size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// The secret text of a legacy column, when it is one the store should take.
std::optional<std::string> movable_text(const std::optional<Blob>& value) {
  if (!value || value->empty() || !valid_utf8(*value)) return std::nullopt;
  return std::string(value->begin(), value->end());
}

// Moves one secret; the column is cleared only once the store holds it.
void move_secret(Db& db, const std::optional<Blob>& value, const std::string& key, const char* update_sql,
                 const std::string& id) {
  auto text = movable_text(value);
  if (!text) return;
  if (secret_set(key, *text) != Written::ToStore) return;
  // A failed UPDATE leaves the secret in both places; the next start moves it again.
  (void)db.execute(update_sql, {key, id});
}

struct LegacyServer {
  std::string id;
  std::optional<Blob> password;
  std::optional<Blob> passphrase;
};

struct LegacyProvider {
  std::string id;
  Blob api_key;
};

}  // namespace

void migrate_legacy_secret_columns(state::AppState& state) {
  {
    auto lock = state.lock_db();
    auto& db = lock.db();
    auto servers = db.query_readable(
        "SELECT id, password_enc, passphrase_enc FROM servers "
        "WHERE password_keychain_id IS NULL AND password_enc IS NOT NULL",
        {}, [](const Row& row) { return LegacyServer{row.text(0), row.optional_blob(1), row.optional_blob(2)}; });
    if (servers) {
      for (const auto& server : *servers) {
        move_secret(db, server.password, ssh_password_key(server.id),
                    "UPDATE servers SET password_keychain_id=?1, password_enc=NULL WHERE id=?2", server.id);
        move_secret(db, server.passphrase, ssh_passphrase_key(server.id),
                    "UPDATE servers SET passphrase_keychain_id=?1, passphrase_enc=NULL WHERE id=?2", server.id);
      }
    }
  }
  auto lock = state.lock_db();
  auto& db = lock.db();
  auto providers = db.query_readable(
      "SELECT id, api_key_enc FROM ai_providers WHERE api_key_keychain_id IS NULL AND api_key_enc IS NOT NULL", {},
      [](const Row& row) { return LegacyProvider{row.text(0), row.blob(1)}; });
  if (!providers) return;
  for (const auto& provider : *providers) {
    move_secret(db, provider.api_key, ai_api_key(provider.id),
                "UPDATE ai_providers SET api_key_keychain_id=?1, api_key_enc=NULL WHERE id=?2", provider.id);
  }
}

void import_legacy_secret_entries(state::AppState& state) {
  std::vector<std::string> keys;
  {
    auto lock = state.lock_db();
    auto ids = lock.db().query_readable(
        "SELECT id FROM servers WHERE password_keychain_id IS NOT NULL OR passphrase_keychain_id IS NOT NULL", {},
        [](const Row& row) { return row.text(0); });
    if (ids) {
      for (const auto& id : *ids) {
        keys.push_back(ssh_password_key(id));
        keys.push_back(ssh_passphrase_key(id));
      }
    }
  }
  {
    auto lock = state.lock_db();
    auto ids = lock.db().query_readable("SELECT id FROM ai_providers WHERE api_key_keychain_id IS NOT NULL", {},
                                        [](const Row& row) { return row.text(0); });
    if (ids)
      for (const auto& id : *ids) keys.push_back(ai_api_key(id));
  }
  import_legacy_entries(keys);
}

}  // namespace pelorn::storage
