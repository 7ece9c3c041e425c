#pragma once
// Private-key text made into a key libssh signs with: OpenSSH, PKCS#1 RSA, SEC1 EC and PKCS#8
// keys, plain or sealed under a passphrase. A sealed key names the cost of opening it; one that
// asks for more than any key generator writes is refused before any of that work is done.
#include <optional>
#include <string>
#include <string_view>

#include "ssh/connection.hpp"

namespace pelorn::ssh {

// Whether the key text is sealed under a passphrase (PEM's encryption header or label, or an
// OpenSSH key that names a cipher).
bool key_needs_passphrase(std::string_view key_text);

// Decodes the key text, read from where the key starts (past a byte-order mark and white space)
// with every line's indentation gone. An absent passphrase is passed as the empty one: with none,
// OpenSSL would prompt on the terminal. A key that asks for more key derivation than the bounds
// here (bcrypt rounds, PBKDF2 iterations, scrypt work) fails with a key error naming the count.
SshResult<SshKeyPtr> decode_private_key(const std::string& key_text, const std::optional<std::string>& passphrase);

}  // namespace pelorn::ssh
