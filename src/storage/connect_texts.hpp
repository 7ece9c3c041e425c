#pragma once
// The texts a connection takes from a server as the user gave them: its host, its user name and
// its key field, which holds key text (pasted, or a picked file's) or the path of a key file. What
// tells the one from the other, and which of these texts a connection could not use as they stand.
// Nothing here reads a file or the secret store.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelorn::storage {

// Whether a key field holds key text rather than a path: a path, once the spaces and line feeds
// around it are gone, never spans lines or holds other control characters, and every key format
// opens with its own marker line or, for a public key, its type name and "AAAA" (past the options
// of an authorized_keys line). A byte-order mark before the key counts as the space around it.
bool is_private_key_text(std::string_view key_field);
// Whether the text opens as a public key does: OpenSSH's one-line form ("ssh-ed25519 AAAA…
// comment"), alone or after the options of an authorized_keys line, the RFC 4716 block that PuTTY
// and `ssh-keygen -e` export, or PEM.
bool is_public_key_text(std::string_view text);
// The path a key field that is not key text names: the field without the spaces, tabs and line
// feeds around it (a typed path followed by Enter keeps its line feed).
std::string key_field_path(std::string_view key_field);

// Key text from where the key starts: past the byte-order marks an editor writes at a file's start
// and the white space of a paste.
std::string_view key_text_start(std::string_view text);
// Where the key of an authorized_keys line starts, past the options that open it
// (`restrict,from="10.0.0.0/8" ssh-ed25519 AAAA…`): the offset of its type; nothing for a line
// that opens with the key, or that holds none after its first word.
std::optional<std::size_t> key_after_options(std::string_view line);

// Why a connection could not use a server's host, user name or key path as they stand, or nothing:
// a NUL byte, where name resolution, libssh and the file system each end the text they are given,
// so that the connection would go to, log in as or read what comes before it, not what is shown.
// The text names the field after `whose` ("the", "its"): "the host holds a NUL byte, …". Key text
// is no path: a binary key's bytes hold NULs, and say what they are when the key is read.
std::optional<std::string> connect_text_refusal(std::string_view whose, std::string_view host,
                                                std::string_view username,
                                                const std::optional<std::string>& key_field);

}  // namespace pelorn::storage
