#include "ssh/server_target.hpp"

#include <fmt/format.h>

#include "ssh/auth.hpp"
#include "ssh/key_file.hpp"
#include "ssh/private_key.hpp"
#include "state/app_state.hpp"
#include "storage/connect_texts.hpp"
#include "storage/master_password.hpp"
#include "storage/secret_store.hpp"
#include "storage/server_secrets.hpp"
#include "storage/store_thread.hpp"

namespace pelorn::ssh {

storage::StorageResult<ServerTarget> load_server_target(storage::Db& db, const std::string& id) {
  return db.query_one(
      "SELECT host, port, username, auth_type, password_enc, key_path, passphrase_enc, proxy_id, name, "
      "password_keychain_id IS NOT NULL, passphrase_keychain_id IS NOT NULL FROM servers WHERE id = ?1",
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
        t.name = r.optional_text(8).value_or(id);
        t.password_saved = r.int64(9) != 0;
        t.passphrase_saved = r.int64(10) != 0;
        return t;
      });
}

SshResult<std::uint16_t> tcp_port(std::int64_t port) {
  if (port < 0 || port > 65535) return fail(SshError::connection_failed(fmt::format("invalid port {}", port)));
  return static_cast<std::uint16_t>(port);
}

SshResult<void> check_connect_texts(const ServerTarget& target) {
  const auto key_path = target.uses_key() ? target.key_path : std::nullopt;
  if (auto why = storage::connect_text_refusal("the", target.host, target.username, key_path))
    return fail(SshError::connection_failed(std::move(*why)));
  return {};
}

namespace {

SshError missing(std::string_view what, const ServerTarget& target) {
  return SshError::missing_secret(storage::missing_secret_text(what, target.name));
}

SshResult<std::string> password_of(state::AppState& state, const ServerTarget& target) {
  auto stored = storage::secret_get(storage::ssh_password_key(target.id));
  if (stored) return std::move(stored).value();
  if (target.password_enc) {
    auto legacy = storage::decrypt_stored_credential(state.master_key(), target.password_enc);
    return legacy ? std::move(legacy).value() : std::string();
  }
  // An empty password goes out only for a server that never had one.
  if (target.password_saved) return fail(missing("password", target));
  return std::string();
}

// Sets `lost` when the row says a passphrase was saved and no copy of it is left.
std::optional<std::string> passphrase_of(state::AppState& state, const ServerTarget& target, bool& lost) {
  lost = false;
  auto stored = storage::secret_get(storage::ssh_passphrase_key(target.id));
  if (stored) return std::move(stored).value();
  if (target.passphrase_enc) {
    auto legacy = storage::decrypt_stored_credential(state.master_key(), target.passphrase_enc);
    if (legacy && !legacy->empty()) return std::move(legacy).value();
    return std::nullopt;
  }
  lost = target.passphrase_saved;
  return std::nullopt;
}

SshResult<LoginSecrets> secrets_now(state::AppState& state, const ServerTarget& target) {
  LoginSecrets secrets;
  if (!target.uses_key()) {
    auto password = password_of(state, target);
    if (!password) return fail(std::move(password).error());
    secrets.password = std::move(password).value();
    return secrets;
  }
  // The key field may hold this server's reference to key text kept in the secret store.
  auto material = storage::server_key_material(target.id, target.key_path);
  if (!material) return fail(missing("private key", target));
  secrets.key_material = std::move(material).value();
  bool passphrase_lost = false;
  secrets.passphrase = passphrase_of(state, target, passphrase_lost);
  // A passphrase kept for a key that opens without one is not needed for this login; a key file
  // that cannot be used says so itself when the login reads it.
  if (passphrase_lost && secrets.key_material) {
    auto key_text = key_text_from(*secrets.key_material);
    if (key_text && key_needs_passphrase(*key_text)) return fail(missing("key passphrase", target));
  }
  return secrets;
}

}  // namespace

asio::awaitable<SshResult<LoginSecrets>> read_login_secrets(state::AppState& state, const ServerTarget& target) {
  // The store answers its first check only when it does (up to its call limit), and the connect
  // runs on an I/O thread every other task needs; on the store's thread it also comes after the
  // saves sent before it.
  co_return co_await storage::on_store_thread([&state, &target] { return secrets_now(state, target); });
}

asio::awaitable<SshResult<void>> authenticate_stored(std::shared_ptr<Connection> conn, const ServerTarget& target,
                                                     LoginSecrets secrets) {
  if (!target.uses_key())
    co_return co_await authenticate_password(std::move(conn), target.username, std::move(secrets.password));
  if (!secrets.key_material) co_return fail(SshError::key("no key path configured"));
  co_return co_await authenticate_key_file(std::move(conn), target.username, std::move(*secrets.key_material),
                                           std::move(secrets.passphrase));
}

}  // namespace pelorn::ssh
