#pragma once
// Private-key text made into a key libssh signs with: OpenSSH, PKCS#1 RSA, SEC1 EC and PKCS#8
// keys, plain or sealed under a passphrase.
#include <optional>
#include <string>
#include <string_view>

#include "ssh/connection.hpp"

namespace pelorn::ssh {

// Whether the key text is sealed under a passphrase (PEM's encryption header or label, or an
// OpenSSH key that names a cipher).
bool key_needs_passphrase(std::string_view key_text);

// Decodes a private key (OpenSSH, PKCS#1 RSA, SEC1 EC, PKCS#8; plain or encrypted). An absent
// passphrase is passed as the empty one: with none, OpenSSL would prompt on the terminal.
SshResult<SshKeyPtr> decode_private_key(const std::string& key_text, const std::optional<std::string>& passphrase);

}  // namespace pelorn::ssh
