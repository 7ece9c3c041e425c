#pragma once
// Authentication on a connection whose host key was accepted: exactly one method, a password or
// a private key, with no fallback and no other way in (no agent, no "none", no challenge).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "ssh/connection.hpp"

namespace pelorn::ssh {

// A credential the server checked and refused is "password rejected" / "key rejected"; a method
// the server turns away unchecked is named with what it accepts instead; a library failure gives
// its own description. A server that accepts the method but asks for another one as well (partial
// success) is refused with a text that says so: one login here uses one method.
asio::awaitable<SshResult<void>> authenticate_password(std::shared_ptr<Connection> conn, std::string username,
                                                       std::string password);

// How long a key login waits for its key to be decoded: what a key may ask of its key derivation
// is bounded (ssh/private_key.hpp) to some 4 s here, and a login on a slower machine still answers
// by then.
inline constexpr std::chrono::seconds kKeyDecodeTimeout{10};

// `key_path` is pasted key text or names a key file (key_text_from, ssh/key_file.hpp). The key is
// read and decoded on a thread of its own, never on the caller's; a decode still running at
// kKeyDecodeTimeout fails the login with a key error that says so, and runs on alone.
asio::awaitable<SshResult<void>> authenticate_key_file(std::shared_ptr<Connection> conn, std::string username,
                                                       std::string key_path, std::optional<std::string> passphrase);

asio::awaitable<SshResult<void>> authenticate_key(std::shared_ptr<Connection> conn, std::string username,
                                                  std::string key_text, std::optional<std::string> passphrase);

}  // namespace pelorn::ssh
