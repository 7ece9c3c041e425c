#include "ssh/key_file.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/folders.hpp"
#include "storage/connect_texts.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace pelorn::ssh {

namespace {

namespace fs = std::filesystem;

// Key files are a few kilobytes; anything much larger is not one.
constexpr std::uintmax_t kMaxKeyFileBytes = 1 << 20;
// What a text quotes of the field or of a file: any real path or comment whole.
constexpr std::size_t kEchoBytes = 256;

// What every OpenSSH user writes, and what IdentityFile expands; no shell ever sees the field.
fs::path expanded(const std::string& field) {
  if (field.starts_with("~/"))
    if (auto home = platform::home_dir()) return *home / field.substr(2);
  return field;
}

// A path as one word of a command line the user pastes into a shell.
std::string shell_word(const std::string& s) {
  constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=.,:@%/";
  if (!s.empty() && s.find_first_not_of(kPlain) == std::string::npos) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Where a converted copy goes: beside the key, under its name without `extension` while that
// name is free (OpenSSH's own private keys have none), else with "-openssh" added.
fs::path converted_name(const fs::path& key, std::string_view extension) {
  const std::string name = key.string();
  if (!extension.empty() && name.size() > extension.size() && name.ends_with(extension)) {
    const std::string stem = name.substr(0, name.size() - extension.size());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(stem, ec))) return stem;
    return stem + "-openssh";
  }
  return name + "-openssh";
}

// PuTTY's own format opens with "PuTTY-User-Key-File-<version>: <key type>".
constexpr std::string_view kPuttyHeader = "PuTTY-User-Key-File-";
constexpr std::string_view kDsaType = "ssh-dss";

// Which Pelorn reads no form of: the text every form of such a key answers, with no advice to
// convert it, since the converted key would be refused the same way.
SshError dsa_key() {
  return SshError::key("the key is a DSA key (ssh-dss), which Pelorn does not offer; use an Ed25519, ECDSA or RSA key");
}

struct PuttyKey {
  std::string version;  // "" when the header names none
  std::string type;
};

std::optional<PuttyKey> putty_key(std::string_view text) {
  text = storage::key_text_start(text);
  if (!text.starts_with(kPuttyHeader)) return std::nullopt;
  auto line = text.substr(kPuttyHeader.size());
  line = line.substr(0, line.find_first_of("\r\n"));
  PuttyKey key;
  key.version = std::string(line.substr(0, line.find_first_not_of("0123456789")));
  if (auto colon = line.find(": "); colon != std::string_view::npos) key.type = std::string(line.substr(colon + 2));
  return key;
}

std::string putty_form(const PuttyKey& key) {
  if (key.version.empty()) return ".ppk";
  return fmt::format(".ppk version {}", util::excerpt(key.version, kEchoBytes));
}

// Dropbear keeps a private key in the SSH wire form: the key type's name as a length-prefixed
// string, then the key's numbers. The type names are those its key generator writes.
std::optional<std::string_view> dropbear_key_type(std::string_view bytes) {
  constexpr std::array<std::string_view, 6> kTypes = {"ssh-ed25519",         "ssh-rsa",
                                                      "ssh-dss",             "ecdsa-sha2-nistp256",
                                                      "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};
  if (bytes.size() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t length = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
  if (bytes.size() <= 4 + length) return std::nullopt;  // the numbers must follow
  const auto name = bytes.substr(4, length);
  for (auto type : kTypes)
    if (name == type) return type;
  return std::nullopt;
}

// What a certificate's type adds to the type of the key it certifies.
constexpr std::string_view kCertificateSuffix = "-cert-v01@openssh.com";

// OpenSSH's one-line form of a public key or a certificate: its type, its base64 blob and a
// comment, perhaps after the options of an authorized_keys line.
struct PublicKeyLine {
  std::string type;
  std::string blob;
  std::string comment;
  bool after_options = false;

  bool certificate() const { return type.ends_with(kCertificateSuffix); }
  // The type of the key itself, of a certificate's key too.
  std::string_view key_type() const {
    std::string_view t = type;
    if (certificate()) t.remove_suffix(kCertificateSuffix.size());
    return t;
  }
  // What holds the key, as a text names it.
  std::string_view holder() const { return certificate() ? "certificate" : "public key"; }
};

std::optional<PublicKeyLine> public_key_line(std::string_view text) {
  text = storage::key_text_start(text);
  text = text.substr(0, text.find_first_of("\r\n"));
  PublicKeyLine key;
  if (const auto start = storage::key_after_options(text)) {
    key.after_options = true;
    text.remove_prefix(*start);
  }
  const auto type_end = text.find(' ');
  if (type_end == std::string_view::npos) return std::nullopt;
  key.type = std::string(text.substr(0, type_end));
  auto rest = text.substr(type_end + 1);
  const auto blob_end = rest.find(' ');
  key.blob = std::string(rest.substr(0, blob_end));
  if (blob_end != std::string_view::npos) {
    auto comment = rest.substr(blob_end + 1);
    const auto last = comment.find_last_not_of(" \t");
    key.comment = std::string(comment.substr(0, last == std::string_view::npos ? 0 : last + 1));
  }
  // The block forms (RFC 4716, PEM) have no such line.
  const bool typed = key.type.starts_with("ssh-") || key.type.starts_with("ecdsa-sha2-") || key.type.starts_with("sk-");
  if (!typed || !key.blob.starts_with("AAAA")) return std::nullopt;
  return key;
}

// Public key files in ~/.ssh are small; a folder holds a few of them.
constexpr std::uintmax_t kMaxPublicKeyFileBytes = 64 * 1024;
constexpr int kMaxSshFolderEntries = 256;

// Where ssh-keygen writes the private key of a public key's file: under its name without ".pub",
// or a certificate's without "-cert.pub". Nothing for a file not so named.
std::optional<fs::path> private_key_name(const std::string& name, const PublicKeyLine* key) {
  const std::string_view suffix = key && key->certificate() ? "-cert.pub" : ".pub";
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  return fs::path(name.substr(0, name.size() - suffix.size()));
}

// The private key that ssh-keygen wrote beside a copy of this public key in ~/.ssh, if any.
std::optional<fs::path> private_key_in_ssh_folder(const PublicKeyLine& key) {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(*home / ".ssh", ec), end;
  for (int seen = 0; !ec && it != end && seen < kMaxSshFolderEntries; it.increment(ec), ++seen) {
    const fs::path path = it->path();
    const std::string name = path.string();
    if (!name.ends_with(".pub") || !fs::is_regular_file(path, ec)) continue;
    auto bytes = util::read_file_bytes(path, kMaxPublicKeyFileBytes);
    if (!bytes) continue;
    auto copy = public_key_line(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!copy || copy->type != key.type || copy->blob != key.blob) continue;
    const auto private_key = private_key_name(name, &*copy);
    if (private_key && fs::is_regular_file(*private_key, ec)) return private_key;
  }
  return std::nullopt;
}

// Where ssh-keygen puts the private key of each type unless told otherwise.
std::optional<std::string_view> default_key_name(std::string_view type) {
  if (type == "ssh-rsa") return "~/.ssh/id_rsa";
  if (type == "ssh-ed25519") return "~/.ssh/id_ed25519";
  if (type.starts_with("ecdsa-sha2-")) return "~/.ssh/id_ecdsa";
  if (type.starts_with("sk-ecdsa-")) return "~/.ssh/id_ecdsa_sk";
  if (type.starts_with("sk-ssh-ed25519")) return "~/.ssh/id_ed25519_sk";
  return std::nullopt;
}

// Where the private key of a public key found somewhere else is, or would be.
std::string private_key_whereabouts(const std::optional<PublicKeyLine>& key) {
  if (key)
    if (auto found = private_key_in_ssh_folder(*key))
      return fmt::format("its private key is the file beside the same {} in ~/.ssh: {}", key->holder(),
                         found->string());
  const std::string beside =
      fmt::format("a login needs its private key, the file of the same name without {} beside the {}'s own file",
                  key && key->certificate() ? "-cert.pub" : ".pub", key ? key->holder() : "public key");
  const auto name = key ? default_key_name(key->key_type()) : std::nullopt;
  if (!name) return beside;
  return fmt::format("{} ({} unless ssh-keygen was told another name)", beside, *name);
}

// A certificate is named as one: Pelorn logs in with the private key alone.
std::string public_key_file_text(const fs::path& path, const std::optional<PublicKeyLine>& key) {
  const std::string name = path.string();
  std::string what = "key file is a public key: " + name;
  if (key && key->certificate())
    what = "key file is a certificate, which Pelorn does not log in with: " + name;
  else if (key && key->after_options)
    what = "key file holds an authorized_keys line: " + name;
  std::error_code ec;
  if (const auto beside = private_key_name(name, key ? &*key : nullptr); beside && fs::is_regular_file(*beside, ec))
    return fmt::format("{}; its private key is the file beside it: {}", what, beside->string());
  if (key)
    if (auto found = private_key_in_ssh_folder(*key))
      return fmt::format("{}; its private key is the file beside the same {} in ~/.ssh: {}", what, key->holder(),
                         found->string());
  return fmt::format("{}; a login needs its private key, and none lies beside it", what);
}

// What a public key's line is, as the field's text names it.
std::string public_key_line_text(const std::optional<PublicKeyLine>& line) {
  if (!line) return "an exported public key";
  const std::string type = util::excerpt(line->type, kEchoBytes);
  const std::string comment = util::excerpt(line->comment, kEchoBytes);
  std::string what = comment.empty() ? fmt::format("a {} ({})", line->holder(), type)
                                     : fmt::format("a {} ({}, {})", line->holder(), type, comment);
  if (line->after_options) what = fmt::format("an authorized_keys line, {} after its options", what);
  if (line->certificate()) what += ", which Pelorn does not log in with";
  return what;
}

// Whether the key text or the file's content is a DSA key in one of the forms the decoder does not
// read (its own forms are refused as DSA once decoded).
bool is_dsa(std::string_view content) {
  if (auto putty = putty_key(content)) return putty->type == kDsaType;
  if (auto dropbear = dropbear_key_type(content)) return *dropbear == kDsaType;
  if (auto line = public_key_line(content)) return line->key_type() == kDsaType;
  return false;
}

// What a named file holds instead of a private key the decoder reads; nothing for key text.
std::optional<SshError> other_file_form(const fs::path& path, std::string_view content) {
  if (is_dsa(content)) return dsa_key();
  if (auto putty = putty_key(content))
    return SshError::key_file(fmt::format("key file is a PuTTY key ({}): {}; convert it to the OpenSSH form with: "
                                          "puttygen {} -O private-openssh -o {}",
                                          putty_form(*putty), path.string(), shell_word(path.string()),
                                          shell_word(converted_name(path, ".ppk").string())));
  if (auto type = dropbear_key_type(content))
    return SshError::key_file(fmt::format("key file is a Dropbear key ({}): {}; convert it to the OpenSSH form with: "
                                          "dropbearconvert dropbear openssh {} {}",
                                          *type, path.string(), shell_word(path.string()),
                                          shell_word(converted_name(path, {}).string())));
  if (storage::is_public_key_text(content))
    return SshError::key_file(public_key_file_text(path, public_key_line(content)));
  if (!has_private_key_block(content)) return SshError::key_file("key file holds no private key: " + path.string());
  return std::nullopt;
}

// The same for key text in the field: pasted, or a picked file's content. Its file is not known,
// so a conversion names it by a stand-in.
std::optional<SshError> other_text_form(std::string_view text) {
  if (is_dsa(text)) return dsa_key();
  if (auto putty = putty_key(text))
    return SshError::key(fmt::format("the key field holds a PuTTY key ({}), which Pelorn does not read; convert its "
                                     "file to the OpenSSH form with: puttygen KEY.ppk -O private-openssh -o KEY "
                                     "(KEY.ppk being that file) and choose the converted file",
                                     putty_form(*putty)));
  if (auto type = dropbear_key_type(text))
    return SshError::key(fmt::format("the key field holds a Dropbear key ({}), which Pelorn does not read; convert "
                                     "its file to the OpenSSH form with: dropbearconvert dropbear openssh KEY "
                                     "KEY-openssh (KEY being that file) and choose the converted file",
                                     *type));
  if (storage::is_public_key_text(text)) {
    auto line = public_key_line(text);
    return SshError::key(
        fmt::format("the key field holds {}; {}", public_key_line_text(line), private_key_whereabouts(line)));
  }
  // Bytes no text has: a binary key file read as text, which is no longer the key.
  const bool binary = text.find('\0') != std::string_view::npos || text.find("\xEF\xBF\xBD") != std::string_view::npos;
  if (binary && !has_private_key_block(text))
    return SshError::key("the key field holds bytes that are no key text (a binary key file read as text is no "
                         "longer the key); choose the key file again so that its path is kept");
  return std::nullopt;
}

}  // namespace

bool has_private_key_block(std::string_view text) {
  return text.find("-----BEGIN ") != std::string_view::npos && text.find("PRIVATE KEY-----") != std::string_view::npos;
}

SshResult<std::string> key_text_from(const std::string& key_field) {
  // Key text is answered for what it is when it is no private key the decoder reads; otherwise the
  // decoder says what is wrong with it.
  if (key_field.empty()) return key_field;
  if (key_field.size() > kMaxKeyFileBytes)
    return fail(SshError::key(fmt::format("the key field holds {} bytes, and Pelorn takes at most {} of key text, as "
                                          "of a key file",
                                          key_field.size(), kMaxKeyFileBytes)));
  if (storage::is_private_key_text(key_field)) {
    if (auto other = other_text_form(key_field)) return fail(std::move(*other));
    return key_field;
  }
  const fs::path path = expanded(storage::key_field_path(key_field));
  std::error_code ec;
  if (fs::status(path, ec).type() == fs::file_type::not_found)
    return fail(SshError::key_file("key file not found: " + util::excerpt(path.string(), kEchoBytes)));
  auto bytes = util::read_file_bytes(path, kMaxKeyFileBytes);
  if (!bytes)
    return fail(SshError::key_file(
        fmt::format("key file cannot be read: {}: {}", util::excerpt(path.string(), kEchoBytes), bytes.error())));
  std::string content(bytes->begin(), bytes->end());
  if (auto other = other_file_form(path, content)) return fail(std::move(*other));
  return content;
}

std::optional<std::string> picked_key_text(const std::string& path) {
  auto bytes = util::read_file_bytes(path, kMaxKeyFileBytes);
  if (!bytes) return std::nullopt;
  std::string content(bytes->begin(), bytes->end());
  if (util::utf8_error(content)) return std::nullopt;
  for (const char c : content)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == '\x7f')
      return std::nullopt;
  return content;
}

}  // namespace pelorn::ssh
