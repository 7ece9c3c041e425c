#pragma once
// How a server's secrets are kept: passwords and passphrases under their SecretStore keys, and
// private-key text (the key field may hold the key itself instead of a path) under a key of its
// own, with only a reference to it in the row. Nothing here touches the database.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/connect_texts.hpp"
#include "storage/db.hpp"
#include "storage/secret_store.hpp"
#include "util/result.hpp"

namespace pelorn::storage {

// "pelorn:ssh:privatekey:<serverId>": the SecretStore key of a server's private-key text. The
// same text stands in the row's key_path as the reference to it.
std::string ssh_private_key_key(std::string_view server_id);

// The key_path as the page may see it: key text left in a row by earlier versions shows as the
// server's reference, so no record sent to the page carries a key.
std::optional<std::string> key_path_for_page(std::string_view server_id, const std::optional<std::string>& key_path);

// Stores a non-empty secret under `key` and answers the key text for the row's key-id column; an
// absent or empty secret gives none. A store that does not take it keeps it for the run
// (secret_store.hpp), as it does key text: the save goes on and the store's status says so.
std::optional<std::string> store_server_secret(const std::optional<std::string>& secret, const std::string& key);

// Every key under which a server's secrets may be kept: what its removal frees.
std::vector<std::string> server_secret_keys(std::string_view server_id);

// What the row's key_path becomes for a key field given with a create or an update.
struct KeyPathWrite {
  bool keep = false;                      // the field names this server's own reference: leave the column
  std::optional<std::string> value;       // otherwise the column's new value
  bool holds_reference = false;           // value is this server's reference (its text is in the store)
};
// Moves key text into SecretStore (the row then holds the reference), never into the row, which
// would put the key in the database file.
KeyPathWrite prepare_key_path(std::string_view server_id, const std::optional<std::string>& key_field);

// What authentication reads from a server's key_path: the key text behind this server's
// reference, or the field as stored (a path, or key text in rows written by earlier versions).
// Another server's reference is not followed. A reference whose text is gone fails with the
// store's error.
Result<std::optional<std::string>, KeychainError> server_key_material(std::string_view server_id,
                                                                      const std::optional<std::string>& key_path);

// The key text the connection dialog shows for editing, or the empty text.
std::string private_key_for_editing(std::string_view server_id, const std::optional<std::string>& key_path);

}  // namespace pelorn::storage
