#include "storage/secret_removals.hpp"

#include "state/app_state.hpp"
#include "storage/secret_store.hpp"

namespace pelorn::storage {

StorageResult<void> note_secret_removals(Db& db, const std::vector<std::string>& keys) {
  for (const auto& key : keys) PELORN_TRY(db.execute("INSERT OR IGNORE INTO secret_removals (key) VALUES (?1)", {key}));
  return {};
}

void remove_noted_secrets(state::AppState& state, const std::vector<std::string>& keys) {
  if (secrets_delete(keys) == Written::ToStore) forget_secret_removals(state, keys);
}

void remove_secrets(state::AppState& state, const std::vector<std::string>& keys) {
  {
    auto lock = state.lock_db();
    // Unnoted, the removal is still made now; only a store that cannot take it would forget it.
    (void)note_secret_removals(lock.db(), keys);
  }
  remove_noted_secrets(state, keys);
}

std::vector<std::string> noted_secret_removals(state::AppState& state) {
  auto lock = state.lock_db();
  auto keys = lock.db().query_readable("SELECT key FROM secret_removals ORDER BY key", {},
                                       [](const Row& row) { return row.text(0); });
  return keys ? std::move(keys).value() : std::vector<std::string>{};
}

void forget_secret_removals(state::AppState& state, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  auto lock = state.lock_db();
  // A note left behind only makes the next check remove a key the entry no longer holds.
  for (const auto& key : keys) (void)lock.db().execute("DELETE FROM secret_removals WHERE key = ?1", {key});
}

}  // namespace pelorn::storage
