#include "ai/providers.hpp"

#include "ai/chat.hpp"

#include "state/app_state.hpp"
#include "storage/master_password.hpp"
#include "storage/secret_removals.hpp"
#include "storage/secret_store.hpp"
#include "storage/store_thread.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace pelorn::ai {

namespace {

using storage::StorageError;
using storage::StorageResult;

constexpr const char* kInsert =
    "INSERT INTO ai_providers (id, name, provider_type, api_key_keychain_id, api_base_url, model, max_tokens, "
    "temperature, is_default, created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
constexpr const char* kUpdate =
    "UPDATE ai_providers SET name=?1, provider_type=?2, api_key_keychain_id=COALESCE(?3, api_key_keychain_id), "
    "api_base_url=?4, model=?5, max_tokens=?6, temperature=?7, is_default=?8, updated_at=?9 WHERE id=?10";

// Stores a non-empty key under the provider's entry; answers the entry key for the row, or none.
// A store that does not take it keeps it for the run, and its status says so.
std::optional<std::string> store_key(const std::string& id, const std::optional<std::string>& key) {
  if (!key || key->empty()) return std::nullopt;
  std::string entry = storage::ai_api_key(id);
  (void)storage::secret_set(entry, *key);
  return entry;
}

}  // namespace

StorageResult<void> clear_default_provider(storage::Db& db) {
  PELORN_TRY(db.execute("UPDATE ai_providers SET is_default = 0"));
  return {};
}

Result<std::vector<AiProvider>> list_providers(state::AppState& state) {
  auto lock = state.lock_db();
  auto rows = lock.db().query_all(
      "SELECT " + std::string(kProviderColumns) + " FROM ai_providers ORDER BY is_default DESC, name", {},
      provider_from_row);
  if (!rows) return fail(rows.error().text());
  std::vector<AiProvider> providers;
  for (auto& row : *rows) {
    if (!row) return fail(StorageError::sqlite("max_tokens is out of range").text());
    providers.push_back(std::move(*row));
  }
  return providers;
}

Result<AiProvider> add_provider(state::AppState& state, const ProviderInput& in) {
  AiProvider p;
  p.id = util::random_uuid();
  p.created_at = p.updated_at = util::now_text();
  const auto key_column = store_key(p.id, in.api_key);
  auto written = [&]() -> StorageResult<void> {
    auto lock = state.lock_db();
    auto& db = lock.db();
    PELORN_TRY_ASSIGN(auto tx, db.begin_immediate());
    if (in.is_default) PELORN_TRY(clear_default_provider(db));
    PELORN_TRY(db.execute(kInsert, {p.id, in.name, in.provider_type, key_column, in.api_base_url, in.model,
                                    in.max_tokens, in.temperature, in.is_default, p.created_at, p.updated_at}));
    return tx.commit();
  }();
  if (!written) {
    if (key_column) storage::remove_secrets(state, {*key_column});
    return fail(written.error().text());
  }
  p.name = in.name;
  p.provider_type = parse_provider_type(in.provider_type);
  p.api_base_url = in.api_base_url;
  p.model = in.model;
  p.max_tokens = in.max_tokens;
  p.temperature = in.temperature;
  p.is_default = in.is_default;
  return p;
}

Result<void> update_provider(state::AppState& state, const std::string& id, const ProviderInput& in) {
  const auto key_column = store_key(id, in.api_key);
  const std::string now = util::now_text();
  auto changed = [&]() -> StorageResult<std::int64_t> {
    auto lock = state.lock_db();
    auto& db = lock.db();
    PELORN_TRY_ASSIGN(auto tx, db.begin_immediate());
    if (in.is_default) PELORN_TRY(clear_default_provider(db));
    PELORN_TRY_ASSIGN(auto rows, db.execute(kUpdate, {in.name, in.provider_type, key_column, in.api_base_url, in.model,
                                                      in.max_tokens, in.temperature, in.is_default, now, id}));
    PELORN_TRY(tx.commit());
    return rows;
  }();
  if (!changed) return fail(changed.error().text());
  // A key for a provider that does not exist would stay in the store under no row.
  if (*changed == 0 && key_column) storage::remove_secrets(state, {*key_column});
  return {};
}

Result<void> delete_provider(state::AppState& state, const std::string& id) {
  const std::vector<std::string> keys = {storage::ai_api_key(id)};
  auto deleted = [&]() -> StorageResult<void> {
    // The row goes with the note of its key: a failed delete keeps both, and a store that cannot
    // take the removal now has it made at a later check.
    auto lock = state.lock_db();
    auto& db = lock.db();
    PELORN_TRY_ASSIGN(auto tx, db.begin_immediate());
    PELORN_TRY(db.execute("DELETE FROM ai_providers WHERE id = ?1", {id}));
    PELORN_TRY(storage::note_secret_removals(db, keys));
    return tx.commit();
  }();
  if (!deleted) return fail(deleted.error().text());
  storage::remove_noted_secrets(state, keys);
  return {};
}

Result<void> set_default_provider(state::AppState& state, const std::string& id) {
  auto lock = state.lock_db();
  auto& db = lock.db();
  auto done = [&]() -> StorageResult<void> {
    PELORN_TRY_ASSIGN(auto tx, db.begin_immediate());
    PELORN_TRY(clear_default_provider(db));
    PELORN_TRY(db.execute("UPDATE ai_providers SET is_default = 1 WHERE id = ?1", {id}));
    return tx.commit();
  }();
  if (!done) return fail(done.error().text());
  return {};
}

Result<std::string> provider_key(state::AppState& state, const std::string& id) {
  if (auto stored = storage::secret_get(storage::ai_api_key(id))) return std::move(stored).value();
  std::optional<storage::Blob> legacy;
  {
    auto lock = state.lock_db();
    auto row = lock.db().query_one("SELECT api_key_enc FROM ai_providers WHERE id = ?1", {id},
                                   [](const storage::Row& r) { return r.optional_blob(0); });
    if (!row) return fail(row.error().text());
    legacy = std::move(row).value();
  }
  return storage::decrypt_stored_credential(state.master_key(), legacy);
}

namespace {
Result<std::string> api_key_now(state::AppState& state, const ProviderKeySource& provider) {
  if (auto stored = storage::secret_get(storage::ai_api_key(provider.id))) return std::move(stored).value();
  if (provider.api_key_enc)
    return storage::decrypt_stored_credential_with_key(state.master_key(), provider.api_key_enc);
  // The local engine is asked with its own key, whatever the row names.
  if (provider.key_saved && style_of(provider.provider_type) != RequestStyle::LocalEngine)
    return fail(storage::missing_secret_text("API key", provider.name));
  return std::string();
}
}  // namespace

asio::awaitable<Result<std::string>> resolve_api_key(state::AppState& state, const ProviderKeySource& provider) {
  // The store answers its first check only when it does (up to its call limit), and a request
  // runs on an I/O thread every other task needs; on the store's thread it also comes after the
  // saves sent before it.
  co_return co_await storage::on_store_thread([&state, &provider] { return api_key_now(state, provider); });
}

}  // namespace pelorn::ai
