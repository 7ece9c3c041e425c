/*
 * Runs the SQL of the servers table. The secret columns take values prepared beforehand; no secret
 * is stored or removed here. No function opens a transaction, so a caller that needs the several
 * statements of delete_server or reorder_servers to stand or fall together must hold one around
 * the call. An unknown id is an error for update_server, but passes without one in delete_server,
 * touch_server and reorder_servers.
 */
#include "storage/servers.hpp"

#include <fmt/format.h>

namespace pelorn::storage {
namespace {

// Steps `sql` and keeps each row `read` accepts; a failure while stepping ends the list quietly,
// so one damaged page of the file does not hide the rows before it.
template <class T, class Read>
StorageResult<std::vector<T>> readable_rows(Db& db, std::string_view sql, Read read) {
  auto stmt = db.prepare(sql);
  // Only a failed prepare is reported. A list cut short by a failing step looks to the caller like
  // a complete one.
  if (!stmt) return fail(std::move(stmt).error());
  std::vector<T> out;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row || !*has_row) break;
    if (auto value = read(stmt->row())) out.push_back(std::move(*value));
  }
  return out;
}

// An UPDATE that matches no row succeeds in SQLite with a count of 0, which becomes no_rows here.
// Rows matched but given the values they already had still count, so saving a record unchanged is
// no error.
StorageResult<void> expect_changed(StorageResult<std::int64_t> changed) {
  if (!changed) return fail(std::move(changed).error());
  if (*changed == 0) return fail(StorageError::no_rows());
  return {};
}

}  // namespace

StorageResult<std::vector<Server>> list_servers(Db& db) {
  static const std::string sql = fmt::format("SELECT {} FROM servers ORDER BY sort_order, name", kServerColumns);
  return readable_rows<Server>(db, sql, server_from_row);
}

StorageResult<void> insert_server(Db& db, const Server& s, const ServerSecretsColumns& secrets) {
  const std::string tags = tags_text(s.tags);
  // Values bind by position, so their order must follow the column list. sort_order starts at 0: a
  // new server stands among the others at 0 by name, ahead of those a reorder gave 1 or more.
  auto inserted = db.execute(
      "INSERT INTO servers (id, name, host, port, username, auth_type, password_keychain_id, key_path, "
      "passphrase_keychain_id, group_id, sort_order, proxy_id, startup_cmd, encoding, tags, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
      {s.id, s.name, s.host, s.port, s.username, auth_type_text(s.auth_type), secrets.password_key, secrets.key_path,
       secrets.passphrase_key, s.group_id, 0, s.proxy_id, s.startup_cmd, s.encoding, tags, s.created_at,
       s.updated_at});
  if (!inserted) return fail(std::move(inserted).error());
  return {};
}

StorageResult<void> expect_server(Db& db, std::string_view id) {
  auto found = db.query_one("SELECT 1 FROM servers WHERE id = ?1", {id}, [](const Row&) { return true; });
  if (!found) return fail(std::move(found).error());
  return {};
}

StorageResult<void> update_server(Db& db, std::string_view id, const ServerInput& in,
                                  const ServerSecretsColumns& secrets, std::string_view now) {
  const std::string tags = tags_text(in.tags);
  // An absent password or passphrase key binds NULL, and COALESCE then keeps the column, so this
  // statement can replace these two references but not clear them. key_path can be cleared, hence
  // its own flag: with "/a" stored and no new path, keep_key_path true leaves "/a" and false
  // writes NULL.
  return expect_changed(db.execute(
      "UPDATE servers SET name=?1, host=?2, port=?3, username=?4, auth_type=?5, "
      "password_keychain_id=COALESCE(?6, password_keychain_id), "
      "key_path=CASE WHEN ?16 THEN key_path ELSE ?7 END, "
      "passphrase_keychain_id=COALESCE(?8, passphrase_keychain_id), group_id=?9, proxy_id=?10, startup_cmd=?11, "
      "encoding=?12, tags=?13, updated_at=?14 WHERE id=?15",
      {in.name, in.host, in.port, in.username, auth_type_text(in.auth_type), secrets.password_key, secrets.key_path,
       secrets.passphrase_key, in.group_id, in.proxy_id, in.startup_cmd, in.encoding, tags, now, id,
       secrets.keep_key_path}));
}

StorageResult<void> delete_server(Db& db, std::string_view id, std::string_view now) {
  // Servers that used this one as their proxy are detached first, so that none is left naming a
  // deleted id. They get the new updated_at too, as their own record has changed.
  auto cleared = db.execute("UPDATE servers SET proxy_id = NULL, updated_at = ?1 WHERE proxy_id = ?2", {now, id});
  if (!cleared) return fail(std::move(cleared).error());
  auto deleted = db.execute("DELETE FROM servers WHERE id = ?1", {id});
  if (!deleted) return fail(std::move(deleted).error());
  return {};
}

StorageResult<void> touch_server(Db& db, std::string_view id, std::string_view now) {
  auto touched = db.execute("UPDATE servers SET last_connected = ?1, updated_at = ?1 WHERE id = ?2", {now, id});
  if (!touched) return fail(std::move(touched).error());
  return {};
}

StorageResult<void> reorder_servers(Db& db, const std::vector<ReorderItem>& orders) {
  for (const auto& item : orders) {
    // Servers not in the list keep their sort_order, and for an id given twice the last item wins.
    // A failure stops the loop with the earlier items already written.
    auto changed = db.execute("UPDATE servers SET sort_order = ?1 WHERE id = ?2", {item.sort_order, item.id});
    if (!changed) return fail(std::move(changed).error());
  }
  return {};
}

StorageResult<StoredCredentialColumns> read_credential_columns(Db& db, std::string_view id) {
  // The row reader can only return a value, so a wrong type is noted here and turned into the
  // error once the query is done.
  std::optional<StorageError> bad_column;
  auto row = db.query_one(
      "SELECT password_enc, passphrase_enc, key_path, typeof(password_enc), typeof(passphrase_enc) "
      "FROM servers WHERE id = ?1",
      {id}, [&](const Row& r) {
        for (int column : {0, 1}) {
          // SQLite lets a column hold a value of another type, so typeof is selected beside each
          // blob: column 0 has its type at 3, column 1 at 4. Text in the second gives "Invalid
          // column type text at index: 1, name: passphrase_enc". If both are wrong, the first is
          // reported.
          const std::string type = r.text(column + 3);
          if (type != "null" && type != "blob" && !bad_column)
            bad_column = StorageError::sqlite(
                fmt::format("Invalid column type {} at index: {}, name: {}", type, column, r.column_name(column)));
        }
        return StoredCredentialColumns{r.optional_blob(0), r.optional_blob(1), r.optional_text(2)};
      });
  if (!row) return fail(std::move(row).error());
  if (bad_column) return fail(std::move(*bad_column));
  return std::move(row).value();
}

}  // namespace pelorn::storage
