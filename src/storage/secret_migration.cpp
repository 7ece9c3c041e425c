#include "storage/secret_migration.hpp"

#include <optional>
#include <string>
#include <utility>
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

// One secret to move: its text, its key, and the statement that names the key in the row and
// clears the legacy column.
struct LegacySecret {
  std::string key;
  std::string text;
  const char* update_sql;
  std::string id;
};

void add_movable(std::vector<LegacySecret>& out, const std::optional<Blob>& value, std::string key,
                 const char* update_sql, const std::string& id) {
  if (auto text = movable_text(value)) out.push_back({std::move(key), std::move(*text), update_sql, id});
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
  std::vector<LegacySecret> found;
  {
    auto lock = state.lock_db();
    auto& db = lock.db();
    auto servers = db.query_readable(
        "SELECT id, password_enc, passphrase_enc FROM servers "
        "WHERE password_keychain_id IS NULL AND password_enc IS NOT NULL",
        {}, [](const Row& row) { return LegacyServer{row.text(0), row.optional_blob(1), row.optional_blob(2)}; });
    if (servers) {
      for (const auto& server : *servers) {
        add_movable(found, server.password, ssh_password_key(server.id),
                    "UPDATE servers SET password_keychain_id=?1, password_enc=NULL WHERE id=?2", server.id);
        add_movable(found, server.passphrase, ssh_passphrase_key(server.id),
                    "UPDATE servers SET passphrase_keychain_id=?1, passphrase_enc=NULL WHERE id=?2", server.id);
      }
    }
    auto providers = db.query_readable(
        "SELECT id, api_key_enc FROM ai_providers WHERE api_key_keychain_id IS NULL AND api_key_enc IS NOT NULL", {},
        [](const Row& row) { return LegacyProvider{row.text(0), row.blob(1)}; });
    if (providers) {
      for (const auto& provider : *providers)
        add_movable(found, provider.api_key, ai_api_key(provider.id),
                    "UPDATE ai_providers SET api_key_keychain_id=?1, api_key_enc=NULL WHERE id=?2", provider.id);
    }
  }
  if (found.empty()) return;

  // Into the store with no lock held (a slow store would hold every command that needs the
  // database), all in one write.
  std::vector<std::pair<std::string, std::string>> secrets;
  for (const auto& secret : found) secrets.emplace_back(secret.key, secret.text);
  // A store that fails the write keeps them for this run; the columns stay for the next start.
  if (secrets_set(secrets) != Written::ToStore) return;

  // The columns are cleared only once the store holds their secrets. A failed UPDATE leaves the
  // secret in both places; the next start moves it again.
  auto lock = state.lock_db();
  for (const auto& secret : found) (void)lock.db().execute(secret.update_sql, {secret.key, secret.id});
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
