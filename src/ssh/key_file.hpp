#pragma once
// What the key field of a login gives the key decoder: key text pasted into it as it stands, or
// the content of the file it names. A named file that holds no private key in a form Pelorn reads
// is answered for what it is (missing, a public key, a PuTTY or Dropbear key) before any decoding.
#include <string>
#include <string_view>

#include "ssh/error.hpp"

namespace pelorn::ssh {

// Key text (several lines, or a key format's opening line) is returned unchanged; anything else
// is a path, where a leading "~/" is the user's home folder. A path fails with a KeyFile error:
// "key file not found: {path}", "key file cannot be read: {path}: {reason}", a public key (naming
// the private key beside it when there is one), a PuTTY or Dropbear key (with the command that
// converts it), or a file with no private key block.
SshResult<std::string> key_text_from(const std::string& key_field);

// Whether the text holds a private key's marker lines ("-----BEGIN … PRIVATE KEY-----").
bool has_private_key_block(std::string_view text);

}  // namespace pelorn::ssh
