#include "ssh/key_file.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/folders.hpp"
#include "storage/server_secrets.hpp"
#include "util/files.hpp"

namespace pelorn::ssh {

namespace {

namespace fs = std::filesystem;

// Key files are a few kilobytes; anything much larger is not one.
constexpr std::uintmax_t kMaxKeyFileBytes = 1 << 20;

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

std::string putty_text(const fs::path& path, std::string_view content) {
  auto version = content.substr(kPuttyHeader.size());
  version = version.substr(0, version.find_first_not_of("0123456789"));
  return fmt::format("key file is a PuTTY key ({}): {}; convert it to the OpenSSH form with: "
                     "puttygen {} -O private-openssh -o {}",
                     version.empty() ? std::string(".ppk") : fmt::format(".ppk version {}", version), path.string(),
                     shell_word(path.string()), shell_word(converted_name(path, ".ppk").string()));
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

// OpenSSH's one-line form ("ssh-ed25519 AAAA… comment"), the RFC 4716 block that PuTTY and
// `ssh-keygen -e` export, and PEM.
bool is_public_key(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  for (std::string_view marker :
       {"---- BEGIN SSH2 PUBLIC KEY ----", "-----BEGIN PUBLIC KEY-----", "-----BEGIN RSA PUBLIC KEY-----"})
    if (text.starts_with(marker)) return true;
  const auto type_end = text.find(' ');
  if (type_end == std::string_view::npos) return false;
  const auto type = text.substr(0, type_end);
  // Every public key blob opens with a small length, which base64 writes as "AAAA".
  return (type.starts_with("ssh-") || type.starts_with("ecdsa-sha2-") || type.starts_with("sk-")) &&
         text.substr(type_end + 1).starts_with("AAAA");
}

std::string public_key_text(const fs::path& path) {
  const std::string name = path.string();
  std::error_code ec;
  if (name.ends_with(".pub") && name.size() > 4) {
    const fs::path private_key = name.substr(0, name.size() - 4);
    if (fs::is_regular_file(private_key, ec))
      return fmt::format("key file is a public key: {}; its private key is the file beside it: {}", name,
                         private_key.string());
  }
  return fmt::format("key file is a public key: {}; a login needs its private key, and none lies beside it", name);
}

// What the file holds instead of a private key the decoder reads; nothing for key text.
std::optional<std::string> other_key_form(const fs::path& path, std::string_view content) {
  if (content.starts_with(kPuttyHeader)) return putty_text(path, content);
  if (auto type = dropbear_key_type(content))
    return fmt::format("key file is a Dropbear key ({}): {}; convert it to the OpenSSH form with: dropbearconvert "
                       "dropbear openssh {} {}",
                       *type, path.string(), shell_word(path.string()), shell_word(converted_name(path, {}).string()));
  if (is_public_key(content)) return public_key_text(path);
  if (!has_private_key_block(content)) return "key file holds no private key: " + path.string();
  return std::nullopt;
}

}  // namespace

bool has_private_key_block(std::string_view text) {
  return text.find("-----BEGIN ") != std::string_view::npos && text.find("PRIVATE KEY-----") != std::string_view::npos;
}

SshResult<std::string> key_text_from(const std::string& key_field) {
  // Pasted key text keeps its own handling: the decoder says what is wrong with it.
  if (key_field.empty() || storage::is_private_key_text(key_field)) return key_field;
  const fs::path path = expanded(key_field);
  std::error_code ec;
  if (fs::status(path, ec).type() == fs::file_type::not_found)
    return fail(SshError::key_file("key file not found: " + path.string()));
  auto bytes = util::read_file_bytes(path, kMaxKeyFileBytes);
  if (!bytes)
    return fail(SshError::key_file(fmt::format("key file cannot be read: {}: {}", path.string(), bytes.error())));
  std::string content(bytes->begin(), bytes->end());
  if (auto other = other_key_form(path, content)) return fail(SshError::key_file(std::move(*other)));
  return content;
}

}  // namespace pelorn::ssh
