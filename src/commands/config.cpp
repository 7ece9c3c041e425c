#include "commands/config.hpp"

#include "state/app_state.hpp"
#include "storage/config_file.hpp"

namespace pelorn::commands {

Result<void> config_export(bridge::CommandContext& ctx, std::string file_path, std::string password) {
  std::string payload;
  {
    // Only the queries hold the database; sealing (a 64 MiB key derivation) and writing do not.
    auto lock = ctx.state.lock_db();
    auto json = storage::export_payload_json(lock.db());
    if (!json) return fail(json.error().text());
    payload = std::move(json).value();
  }
  auto file = storage::seal_config(payload, password);
  if (!file) return fail(file.error().text());
  return storage::write_config_file(file_path, *file);
}

Result<storage::ImportCounts> config_import(bridge::CommandContext& ctx, std::string file_path,
                                            std::string password, std::string on_conflict) {
  PELORN_TRY_ASSIGN(const storage::Bytes file, storage::read_config_file(file_path));
  auto json = storage::open_config(file, password);
  if (!json) return fail(json.error().text());
  PELORN_TRY(storage::check_export_payload(*json));

  storage::ImportCounts counts;
  auto lock = ctx.state.lock_db();
  auto merged = storage::import_records(lock.db(), *json, on_conflict, counts);
  if (!merged) return fail(merged.error().text());
  return counts;
}

void register_config_commands(bridge::CommandTable& table) {
  table.add(bridge::sync_command("config_export", &config_export, "filePath", "password"));
  table.add(bridge::sync_command("config_import", &config_import, "filePath", "password", "onConflict"));
}

}  // namespace pelorn::commands
