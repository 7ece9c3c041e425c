#pragma once
// What a connection reads of a catalogued server: its address, user and stored credentials, and
// authentication with them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "ssh/connection.hpp"
#include "storage/db.hpp"

namespace pelorn::state {
class AppState;
}

namespace pelorn::ssh {

struct ServerTarget {
  std::string id;
  std::string name;
  std::string host;
  std::int32_t port = 22;
  std::string username;
  std::string auth_type;
  std::optional<storage::Blob> password_enc;
  std::optional<std::string> key_path;
  std::optional<storage::Blob> passphrase_enc;
  std::optional<std::string> proxy_id;
  // Whether a password or passphrase was saved for the server (the row names its store key).
  bool password_saved = false;
  bool passphrase_saved = false;

  bool uses_key() const { return auth_type == "key"; }
};

// Missing row: "Query returned no rows"; a NULL host, port, username or auth type fails too.
storage::StorageResult<ServerTarget> load_server_target(storage::Db& db, const std::string& id);

// A port number as a TCP port; outside 0..65535 there is nothing to connect to.
SshResult<std::uint16_t> tcp_port(std::int64_t port);
// The stored port as a TCP port.
inline SshResult<std::uint16_t> tcp_port(const ServerTarget& target) { return tcp_port(target.port); }

// Fails with a connection failure naming the field when a connection could not use the stored
// host, user name or (for a key login) key path as they stand (storage::connect_text_refusal):
// rows saved before saves and imports refused them, or written by something else.
SshResult<void> check_connect_texts(const ServerTarget& target);

// What a login with the server's stored credentials uses, read before anything is sent to it.
struct LoginSecrets {
  std::string password;                      // password servers
  std::optional<std::string> key_material;   // key servers: a key file's path, or the key text
  std::optional<std::string> passphrase;
};

// The password from the secret store, else the legacy column, else (nothing was ever saved) the
// empty text. The passphrase from the store (an empty one included), else a non-empty legacy
// column. A secret the row says was saved but the store no longer holds is MissingSecret, never an
// empty stand-in; a lost passphrase counts only for a key that needs one. Read on the blocking pool:
// the store can be slow.
asio::awaitable<SshResult<LoginSecrets>> read_login_secrets(state::AppState& state, const ServerTarget& target);

// Authenticates with the secrets read for the server; a key server must have a key path.
asio::awaitable<SshResult<void>> authenticate_stored(std::shared_ptr<Connection> conn, const ServerTarget& target,
                                                     LoginSecrets secrets);

}  // namespace pelorn::ssh
