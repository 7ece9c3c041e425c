#include "storage/settings.hpp"

namespace pelorn::storage {

void write_json(bridge::JsonWriter& w, const Setting& setting) {
  w.begin_object().field("key", setting.key).field("value", setting.value).end_object();
}

StorageResult<std::optional<std::string>> settings_get(Db& db, std::string_view key) {
  return db.query_optional("SELECT value FROM settings WHERE key = ?1", {key},
                           [](const Row& row) { return row.text(0); });
}

StorageResult<std::vector<Setting>> settings_get_all(Db& db) {
  return db.query_readable("SELECT key, value FROM settings ORDER BY key", {},
                           [](const Row& row) { return Setting{row.text(0), row.text(1)}; });
}

StorageResult<void> settings_set(Db& db, std::string_view key, std::string_view value, std::string_view updated_at) {
  PELORN_TRY(db.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)\n"
      "                 ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, value, updated_at}));
  return {};
}

StorageResult<void> settings_delete(Db& db, std::string_view key) {
  PELORN_TRY(db.execute("DELETE FROM settings WHERE key = ?1", {key}));
  return {};
}

StorageResult<void> settings_replace(Db& db, std::string_view key, std::string_view value,
                                     std::string_view updated_at) {
  PELORN_TRY(db.execute("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)",
                        {key, value, updated_at}));
  return {};
}

}  // namespace pelorn::storage
