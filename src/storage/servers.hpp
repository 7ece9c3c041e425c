#pragma once
// The servers table: one statement per change, each committing by itself. Callers hold the
// database lock; secrets are handled before the lock is taken (storage/server_secrets.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/catalogue_records.hpp"
#include "storage/db.hpp"

namespace pelorn::storage {

// Every readable row, by sort order then name (byte order). Unreadable rows are left out; a
// failure while stepping ends the list with the rows read so far.
StorageResult<std::vector<Server>> list_servers(Db& db);

// The key-id columns and key_path as a create or an update writes them.
struct ServerSecretsColumns {
  std::optional<std::string> password_key;    // NULL on create, "keep" on update
  std::optional<std::string> passphrase_key;  // likewise
  bool keep_key_path = false;                 // update only
  std::optional<std::string> key_path;
};

// Inserts `server` (its id, fields, sort order 0 and stamps) with the given secret columns.
StorageResult<void> insert_server(Db& db, const Server& server, const ServerSecretsColumns& secrets);
// Whether server `id` is there; "Query returned no rows" when it is not.
StorageResult<void> expect_server(Db& db, std::string_view id);
// Overwrites every input column of server `id`; "Query returned no rows" when there is none.
StorageResult<void> update_server(Db& db, std::string_view id, const ServerInput& input,
                                  const ServerSecretsColumns& secrets, std::string_view now);
// Clears the server as bastion of every server that used it, then deletes it (its port-forward
// rules go with it through the foreign key). An unknown id is no error.
StorageResult<void> delete_server(Db& db, std::string_view id, std::string_view now);
StorageResult<void> touch_server(Db& db, std::string_view id, std::string_view now);
// One update per item in order, stopping at the first failure (earlier items stay changed).
StorageResult<void> reorder_servers(Db& db, const std::vector<ReorderItem>& orders);

struct StoredCredentialColumns {
  std::optional<Blob> password_enc;
  std::optional<Blob> passphrase_enc;
  std::optional<std::string> key_path;
};
// The legacy credential columns and key_path of server `id`; "Query returned no rows" when there
// is none, and an error when a legacy column holds anything but NULL or a BLOB.
StorageResult<StoredCredentialColumns> read_credential_columns(Db& db, std::string_view id);

}  // namespace pelorn::storage
