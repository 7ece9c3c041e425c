#pragma once
// Named text settings in the table `settings`. Keys and values are free texts: the page decides
// what it keeps, and the backend writes a few rows of its own with settings_replace.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json_writer.hpp"
#include "storage/db.hpp"

namespace pelorn::storage {

struct Setting {
  std::string key;
  std::string value;
};
void write_json(bridge::JsonWriter& w, const Setting& setting);

// The stored value; an absent key is not an error.
StorageResult<std::optional<std::string>> settings_get(Db& db, std::string_view key);
// Every row, by the bytes of the key (capital letters first). Rows that cannot be read as two
// texts are left out; a failure while reading the rows fails the whole list rather than
// answering a silently shortened one.
StorageResult<std::vector<Setting>> settings_get_all(Db& db);
// Inserts the key or updates its value and time in place. `updated_at` is a stored-time text.
StorageResult<void> settings_set(Db& db, std::string_view key, std::string_view value, std::string_view updated_at);
// Deleting an absent key succeeds.
StorageResult<void> settings_delete(Db& db, std::string_view key);
// INSERT OR REPLACE of one row: the backend's own records (the running version, the time of the
// last credential-store verification).
StorageResult<void> settings_replace(Db& db, std::string_view key, std::string_view value,
                                     std::string_view updated_at);

}  // namespace pelorn::storage
