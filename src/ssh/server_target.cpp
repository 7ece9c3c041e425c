#include "ssh/server_target.hpp"

#include <fmt/format.h>

#include "ssh/auth.hpp"
#include "state/app_state.hpp"
#include "storage/master_password.hpp"
#include "storage/secret_store.hpp"
#include "storage/server_secrets.hpp"

namespace pelorn::ssh {

storage::StorageResult<ServerTarget> load_server_target(storage::Db& db, const std::string& id) {
  return db.query_one(
      "SELECT host, port, username, auth_type, password_enc, key_path, passphrase_enc, proxy_id "
      "FROM servers WHERE id = ?1",
      {id}, [&](const storage::Row& r) {
        ServerTarget t;
        t.id = id;
        t.host = r.text(0);
        t.port = static_cast<std::int32_t>(r.int64(1));
        t.username = r.text(2);
        t.auth_type = r.text(3);
        t.password_enc = r.optional_blob(4);
        t.key_path = r.optional_text(5);
        t.passphrase_enc = r.optional_blob(6);
        t.proxy_id = r.optional_text(7);
        return t;
      });
}

SshResult<std::uint16_t> tcp_port(std::int64_t port) {
  if (port < 0 || port > 65535) return fail(SshError::connection_failed(fmt::format("invalid port {}", port)));
  return static_cast<std::uint16_t>(port);
}

std::string resolve_password(state::AppState& state, const ServerTarget& target) {
  auto stored = storage::secret_get(storage::ssh_password_key(target.id));
  if (stored) return std::move(stored).value();
  auto legacy = storage::decrypt_stored_credential(state.master_key(), target.password_enc);
  return legacy ? std::move(legacy).value() : std::string();
}

std::optional<std::string> resolve_passphrase(state::AppState& state, const ServerTarget& target) {
  auto stored = storage::secret_get(storage::ssh_passphrase_key(target.id));
  if (stored) return std::move(stored).value();
  if (!target.passphrase_enc) return std::nullopt;
  auto legacy = storage::decrypt_stored_credential(state.master_key(), target.passphrase_enc);
  if (!legacy || legacy->empty()) return std::nullopt;
  return std::move(legacy).value();
}

asio::awaitable<SshResult<void>> authenticate_stored(state::AppState& state, std::shared_ptr<Connection> conn,
                                                     const ServerTarget& target) {
  if (!target.uses_key())
    co_return co_await authenticate_password(std::move(conn), target.username, resolve_password(state, target));
  // The key field may hold this server's reference to key text kept in the secret store.
  auto material = storage::server_key_material(target.id, target.key_path);
  if (!material) co_return fail(SshError::key(material.error().text()));
  if (!material->has_value()) co_return fail(SshError::key("no key path configured"));
  co_return co_await authenticate_key_file(std::move(conn), target.username, std::move(**material),
                                           resolve_passphrase(state, target));
}

}  // namespace pelorn::ssh
