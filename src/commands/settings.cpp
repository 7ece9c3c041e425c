/*
 * Passes the page's reads and writes of settings to the storage functions of the same names. Each
 * handler takes the database lock and keeps it in a local until the storage call has returned,
 * since the return expression is evaluated before locals are destroyed. Storage failures go back
 * to the page's call unchanged.
 */
#include "commands/settings.hpp"

#include "state/app_state.hpp"
#include "util/time.hpp"

namespace pelorn::commands {

// The optional sits inside the result, so a call can succeed without a value; that is distinct
// from a storage failure.
Result<std::optional<std::string>, storage::StorageError> settings_get(bridge::CommandContext& ctx, std::string key) {
  auto lock = ctx.state.lock_db();
  return storage::settings_get(lock.db(), key);
}

Result<std::vector<storage::Setting>, storage::StorageError> settings_get_all(bridge::CommandContext& ctx) {
  auto lock = ctx.state.lock_db();
  return storage::settings_get_all(lock.db());
}

Result<void, storage::StorageError> settings_set(bridge::CommandContext& ctx, std::string key, std::string value) {
  const std::string now = util::now_text();  // taken before the lock, so the lock is held for the statement only
  auto lock = ctx.state.lock_db();
  return storage::settings_set(lock.db(), key, value, now);
}

Result<void, storage::StorageError> settings_delete(bridge::CommandContext& ctx, std::string key) {
  auto lock = ctx.state.lock_db();
  return storage::settings_delete(lock.db(), key);
}

void register_settings_commands(bridge::CommandTable& table) {
  table.add(bridge::sync_command("settings_get", &settings_get, "key"));
  table.add(bridge::sync_command("settings_get_all", &settings_get_all));
  table.add(bridge::sync_command("settings_set", &settings_set, "key", "value"));
  table.add(bridge::sync_command("settings_delete", &settings_delete, "key"));
}

}  // namespace pelorn::commands
