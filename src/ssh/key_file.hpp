#pragma once
// What the key field of a login gives the key decoder: key text pasted into it (or a picked file's
// text) as it stands, or the content of the file it names. A key the decoder does not read (a
// public key, a PuTTY or Dropbear key, a DSA key in any form) is answered for what it is before any
// decoding, however it got into the field.
#include <optional>
#include <string>
#include <string_view>

#include "ssh/error.hpp"

namespace pelorn::ssh {

// Key text (several lines, a key format's opening line, a public key's line), read from where the
// key starts past a byte-order mark and white space, is returned unchanged unless it is a key the
// decoder does not read: a public key, a certificate or an authorized_keys line (with where the
// private key is, or would be), a PuTTY or Dropbear key (with the command that converts its file),
// a DSA key, or bytes no text has. Anything else is a path, taken without the white space around
// it, where a leading "~/" is the user's home folder. A path fails with a KeyFile error: "key file
// not found: {path}", "key file cannot be read: {path}: {reason}", a public key or certificate
// (naming the private key beside it when there is one), a PuTTY or Dropbear key (with the command
// that converts it), or a file with no private key block; a DSA key fails as in the field. A field
// longer than a key file may be (1 MiB) is refused as either. What the texts quote of the field or
// of a file's content is cut short.
SshResult<std::string> key_text_from(const std::string& key_field);

// Whether the text holds a private key's marker lines ("-----BEGIN … PRIVATE KEY-----").
bool has_private_key_block(std::string_view text);

// What the key field takes from a file the user picked: its text, when it is text (UTF-8 with no
// control characters but tabs and line breaks, at most a key file's size); nothing otherwise, and
// the field then keeps the file's path, since a binary key put into a text field is no longer the
// key.
std::optional<std::string> picked_key_text(const std::string& path);

}  // namespace pelorn::ssh
