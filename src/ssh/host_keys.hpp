#pragma once
// Host keys against our own known_hosts table: the first contact with a host, port and key type
// records the key, a later connection must present the same one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/error.hpp"
#include "storage/db.hpp"

namespace pelorn::ssh {

struct HostKey {
  std::string type;         // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", …
  std::string fingerprint;  // "SHA256:" and the unpadded base64 digest of the key's SSH encoding
};

// The key types recorded for a host and port.
storage::StorageResult<std::vector<std::string>> recorded_key_types(storage::Db& db, std::string_view host,
                                                                    std::uint16_t port);

// The host-key algorithms to offer a host whose keys of these types are recorded, so that it
// cannot present a key of another type and pass as a first contact. Empty: nothing recorded (or
// nothing we can name), libssh's defaults apply.
std::string hostkey_algorithms_for(const std::vector<std::string>& key_types);

// A handshake offers a host only the key types recorded for it, so a host that now has a key of
// another type only fails the key exchange. Given that failure's text (libssh names the host-key
// algorithms each side offered), answers the host-key-changed text naming the recorded types when
// the host offered none of them; nullopt for any other failure.
std::optional<std::string> recorded_key_types_gone(const std::vector<std::string>& recorded,
                                                   std::string_view handshake_error, std::string_view host,
                                                   std::uint16_t port);

// Records a first contact or moves last_seen of a matching key; a different key, or a database
// failure, refuses the connection. Look-up and write happen under the caller's one database lock.
SshResult<void> check_host_key(storage::Db& db, std::string_view host, std::uint16_t port, const HostKey& key);

}  // namespace pelorn::ssh
