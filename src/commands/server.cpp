#include "commands/server.hpp"

#include "state/app_state.hpp"
#include "storage/group_parents.hpp"
#include "storage/groups.hpp"
#include "storage/master_password.hpp"
#include "storage/secret_removals.hpp"
#include "storage/server_secrets.hpp"
#include "storage/servers.hpp"
#include "storage/store_thread.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace pelorn::commands {

using storage::Group;
using storage::GroupInput;
using storage::ReorderItem;
using storage::Server;
using storage::ServerCredentials;
using storage::ServerInput;
using storage::StorageResult;

namespace {

CatalogueError from_storage(const storage::StorageError& e) { return {e.text()}; }

// The record a create or update answers: built from what was sent, never read back.
Server server_from_input(std::string id, const ServerInput& in, std::optional<std::string> key_path) {
  Server s;
  s.id = std::move(id);
  s.name = in.name;
  s.host = in.host;
  s.port = in.port;
  s.username = in.username;
  s.auth_type = in.auth_type;
  s.key_path = std::move(key_path);
  s.group_id = in.group_id;
  s.proxy_id = in.proxy_id;
  s.startup_cmd = in.startup_cmd;
  s.encoding = in.encoding;
  s.tags = in.tags;
  return s;
}

std::string secret_or_empty(const std::string& key) {
  auto secret = storage::secret_get(key);
  return secret ? std::move(secret).value() : std::string();
}

}  // namespace

StorageResult<std::vector<Server>> server_list(bridge::CommandContext& ctx) {
  auto lock = ctx.state.lock_db();
  return storage::list_servers(lock.db());
}

Result<Server, CatalogueError> server_create(bridge::CommandContext& ctx, ServerInput input) {
  // Before anything is kept: a refused save leaves no secret behind either.
  if (auto why = storage::save_refusal(input)) return fail(CatalogueError{std::move(*why)});
  std::string id = util::random_uuid();
  const std::string now = util::now_text();
  // Secrets go to the store before the database lock is taken, so the two locks never nest.
  storage::ServerSecretsColumns secrets;
  secrets.password_key = storage::store_server_secret(input.password, storage::ssh_password_key(id));
  secrets.passphrase_key = storage::store_server_secret(input.passphrase, storage::ssh_passphrase_key(id));
  const auto key_path = storage::prepare_key_path(id, input.key_path);
  secrets.key_path = key_path.keep ? input.key_path : key_path.value;

  Server server = server_from_input(std::move(id), input, secrets.key_path);
  server.created_at = now;
  server.updated_at = now;
  auto lock = ctx.state.lock_db();
  auto inserted = storage::insert_server(lock.db(), server, secrets);
  if (!inserted) return fail(from_storage(inserted.error()));
  return server;
}

Result<Server, CatalogueError> server_update(bridge::CommandContext& ctx, std::string id, ServerInput input) {
  if (auto why = storage::save_refusal(input)) return fail(CatalogueError{std::move(*why)});
  {
    // A secret given for a server that is gone would stay in the store under no row. A delete runs
    // on this same thread, so the row cannot go between this look and the update below.
    auto lock = ctx.state.lock_db();
    auto there = storage::expect_server(lock.db(), id);
    if (!there) return fail(from_storage(there.error()));
  }
  const std::string now = util::now_text();
  storage::ServerSecretsColumns secrets;
  secrets.password_key = storage::store_server_secret(input.password, storage::ssh_password_key(id));
  secrets.passphrase_key = storage::store_server_secret(input.passphrase, storage::ssh_passphrase_key(id));
  const auto key_path = storage::prepare_key_path(id, input.key_path);
  secrets.keep_key_path = key_path.keep;
  secrets.key_path = key_path.value;
  {
    auto lock = ctx.state.lock_db();
    auto updated = storage::update_server(lock.db(), id, input, secrets, now);
    if (!updated) return fail(from_storage(updated.error()));
  }
  // Key text the server no longer refers to would otherwise stay in the store for good.
  if (!key_path.holds_reference) storage::remove_secrets(ctx.state, {storage::ssh_private_key_key(id)});

  Server server = server_from_input(id, input, key_path.keep ? input.key_path : key_path.value);
  server.updated_at = now;
  return server;
}

StorageResult<void> server_delete(bridge::CommandContext& ctx, std::string id) {
  const std::string now = util::now_text();
  const auto keys = storage::server_secret_keys(id);
  {
    // The row goes with the note of its secrets, so that a store that cannot take their removal
    // now has it made at a later check.
    auto lock = ctx.state.lock_db();
    auto& db = lock.db();
    PELORN_TRY_ASSIGN(auto tx, db.begin_immediate());
    PELORN_TRY(storage::delete_server(db, id, now));
    PELORN_TRY(storage::note_secret_removals(db, keys));
    PELORN_TRY(tx.commit());
  }
  storage::remove_noted_secrets(ctx.state, keys);
  return {};
}

StorageResult<ServerCredentials> server_get_credentials(bridge::CommandContext& ctx, std::string id) {
  ServerCredentials answer;
  answer.password = secret_or_empty(storage::ssh_password_key(id));
  answer.passphrase = secret_or_empty(storage::ssh_passphrase_key(id));
  if (!answer.password.empty() || !answer.passphrase.empty()) {
    // Only the key field is read from the row here; a row that is gone means no key to show.
    std::optional<std::string> key_path;
    {
      auto lock = ctx.state.lock_db();
      auto row = lock.db().query_optional("SELECT key_path FROM servers WHERE id = ?1", {id},
                                          [](const storage::Row& r) { return r.optional_text(0); });
      if (row && *row) key_path = std::move(**row);
    }
    answer.private_key = storage::private_key_for_editing(id, key_path);
    return answer;
  }

  storage::StoredCredentialColumns stored;
  {
    auto lock = ctx.state.lock_db();
    auto row = storage::read_credential_columns(lock.db(), id);
    if (!row) return fail(std::move(row).error());
    stored = std::move(row).value();
  }
  const auto master_key = ctx.state.master_key();
  answer.password = storage::decrypt_stored_credential_with_key(master_key, stored.password_enc);
  answer.passphrase = storage::decrypt_stored_credential_with_key(master_key, stored.passphrase_enc);
  answer.private_key = storage::private_key_for_editing(id, stored.key_path);
  return answer;
}

StorageResult<void> server_touch(bridge::CommandContext& ctx, std::string id) {
  const std::string now = util::now_text();
  auto lock = ctx.state.lock_db();
  return storage::touch_server(lock.db(), id, now);
}

StorageResult<void> server_reorder(bridge::CommandContext& ctx, std::vector<ReorderItem> orders) {
  auto lock = ctx.state.lock_db();
  return storage::reorder_servers(lock.db(), orders);
}

StorageResult<std::vector<Group>> group_list(bridge::CommandContext& ctx) {
  auto lock = ctx.state.lock_db();
  return storage::list_groups(lock.db());
}

Result<Group, CatalogueError> group_create(bridge::CommandContext& ctx, GroupInput input) {
  if (auto why = storage::save_refusal(input)) return fail(CatalogueError{std::move(*why)});
  Group group{util::random_uuid(), std::move(input.name), std::move(input.color), std::move(input.icon),
              std::move(input.parent_id), 0, util::now_text(), {}};
  group.updated_at = group.created_at;
  auto lock = ctx.state.lock_db();
  auto inserted = storage::insert_group(lock.db(), group);
  if (!inserted) return fail(from_storage(inserted.error()));
  return group;
}

Result<Group, CatalogueError> group_update(bridge::CommandContext& ctx, std::string id, GroupInput input) {
  if (auto why = storage::save_refusal(input)) return fail(CatalogueError{std::move(*why)});
  const std::string now = util::now_text();
  {
    auto lock = ctx.state.lock_db();
    // The links are read in the write's own transaction: an import writes through a connection of
    // its own, and a link it committed after a check made apart from the write would close a loop
    // with this one.
    auto tx = lock.db().begin_immediate();
    if (!tx) return fail(from_storage(tx.error()));
    // A loop of parents has no place in a tree, and a backup of it would come back broken.
    if (input.parent_id) {
      auto looped = storage::parent_makes_loop(lock.db(), id, *input.parent_id);
      if (!looped) return fail(from_storage(looped.error()));
      if (*looped) return fail(CatalogueError{"a group cannot go under itself or one of its subgroups"});
    }
    auto updated = storage::update_group(lock.db(), id, input, now);
    if (!updated) return fail(from_storage(updated.error()));
    auto committed = tx->commit();
    if (!committed) return fail(from_storage(committed.error()));
  }
  return Group{std::move(id), std::move(input.name), std::move(input.color), std::move(input.icon),
               std::move(input.parent_id), 0, {}, now};
}

StorageResult<void> group_delete(bridge::CommandContext& ctx, std::string id) {
  auto lock = ctx.state.lock_db();
  return storage::delete_group(lock.db(), id);
}

StorageResult<void> group_reorder(bridge::CommandContext& ctx, std::vector<ReorderItem> orders) {
  auto lock = ctx.state.lock_db();
  return storage::reorder_groups(lock.db(), orders);
}

void register_server_commands(bridge::CommandTable& t) {
  using bridge::serial_command;
  using bridge::sync_command;
  t.add(sync_command("server_list", &server_list));
  // These four read or write secrets: on the store's thread, in the order they came.
  const auto& store = storage::store_thread();
  t.add(serial_command("server_create", store, &server_create, "input"));
  t.add(serial_command("server_update", store, &server_update, "id", "input"));
  t.add(serial_command("server_delete", store, &server_delete, "id"));
  t.add(serial_command("server_get_credentials", store, &server_get_credentials, "id"));
  t.add(sync_command("server_touch", &server_touch, "id"));
  t.add(sync_command("server_reorder", &server_reorder, "orders"));
  t.add(sync_command("group_list", &group_list));
  t.add(sync_command("group_create", &group_create, "input"));
  t.add(sync_command("group_update", &group_update, "id", "input"));
  t.add(sync_command("group_delete", &group_delete, "id"));
  t.add(sync_command("group_reorder", &group_reorder, "orders"));
}

}  // namespace pelorn::commands
