#include "ssh/auth.hpp"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "util/log.hpp"

namespace pelorn::ssh {

namespace {

const auto log = util::log::get("pelorn::ssh::auth");

// Key files are a few kilobytes; anything much larger is not one.
constexpr std::uintmax_t kMaxKeyFileBytes = 1 << 20;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::string base64_body(std::string_view text, std::string_view begin_marker) {
  auto start = text.find(begin_marker);
  if (start == std::string_view::npos) return {};
  start = text.find('\n', start);
  auto end = text.find("-----END", start);
  if (start == std::string_view::npos || end == std::string_view::npos) return {};
  std::string b64;
  for (char c : text.substr(start, end - start))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

// Whether the key block is sealed under a passphrase: PEM says so in its header or its label; an
// OpenSSH key names its cipher right after the magic.
bool is_encrypted_key(std::string_view text) {
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  if (text.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string_view::npos) return true;
  if (text.find("BEGIN OPENSSH PRIVATE KEY") == std::string_view::npos) return false;
  std::string blob = base64_body(text, "-----BEGIN OPENSSH PRIVATE KEY-----");
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (blob.size() < kMagic.size() + 4 || blob.compare(0, kMagic.size(), kMagic) != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + kMagic.size();
  size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
  if (kMagic.size() + 4 + len > blob.size()) return false;
  return blob.compare(kMagic.size() + 4, len, "none") != 0;
}

}  // namespace

std::string key_text_from(const std::string& key_path) {
  std::error_code ec;
  const std::filesystem::path path(key_path);
  if (key_path.empty() || key_path.find('\n') != std::string::npos || !std::filesystem::is_regular_file(path, ec) ||
      std::filesystem::file_size(path, ec) > kMaxKeyFileBytes || ec)
    return key_path;
  std::ifstream in(path, std::ios::binary);
  if (!in) return key_path;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !valid_utf8(text)) return key_path;
  return text;
}

SshResult<SshKeyPtr> decode_private_key(const std::string& key_text, const std::optional<std::string>& passphrase) {
  init_libssh();
  if (key_text.find("-----BEGIN ") == std::string::npos || key_text.find("PRIVATE KEY-----") == std::string::npos)
    return fail(SshError::key("no private key block found in the key text"));
  ssh_key key = nullptr;
  const std::string given = passphrase.value_or("");
  if (ssh_pki_import_privkey_base64(key_text.c_str(), given.c_str(), nullptr, nullptr, &key) == SSH_OK && key)
    return SshKeyPtr(key);
  if (is_encrypted_key(key_text)) {
    if (given.empty()) return fail(SshError::key("the private key is encrypted and no passphrase was given"));
    return fail(SshError::key("wrong passphrase for the encrypted private key"));
  }
  return fail(SshError::key("the private key could not be decoded (corrupt or unsupported format)"));
}

namespace {

SshResult<void> auth_outcome(int rc, Connection& conn, const char* refused) {
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return fail(SshError::auth_failed(refused));
  if (rc == kDeadlinePassed) return fail(SshError::auth_failed("authentication timed out"));
  std::string detail = conn.last_error();
  if (detail.empty()) detail = "connection closed";
  return fail(SshError::auth_failed(detail));
}

asio::awaitable<SshResult<void>> password_on_owner(std::shared_ptr<Connection> conn, std::string username,
                                                   std::string password) {
  ssh_session s = conn->session();
  int rc = co_await conn->until(
      [&] { return ssh_userauth_password(s, username.c_str(), password.c_str()); }, SSH_AUTH_AGAIN);
  co_return auth_outcome(rc, *conn, "password rejected");
}

asio::awaitable<SshResult<void>> key_on_owner(std::shared_ptr<Connection> conn, std::string username,
                                              std::shared_ptr<SshKeyPtr> key) {
  ssh_session s = conn->session();
  int rc = co_await conn->until([&] { return ssh_userauth_publickey(s, username.c_str(), key->get()); },
                                SSH_AUTH_AGAIN);
  co_return auth_outcome(rc, *conn, "key rejected");
}

}  // namespace

asio::awaitable<SshResult<void>> authenticate_password(std::shared_ptr<Connection> conn, std::string username,
                                                       std::string password) {
  log.debug("password authentication for {}:{}", conn->host(), conn->port());
  co_return co_await on_owner(conn, password_on_owner(conn, std::move(username), std::move(password)));
}

asio::awaitable<SshResult<void>> authenticate_key(std::shared_ptr<Connection> conn, std::string username,
                                                  std::string key_text, std::optional<std::string> passphrase) {
  // Decoded afresh for every attempt; nothing is cached.
  auto key = decode_private_key(key_text, passphrase);
  if (!key) co_return fail(std::move(key).error());
  log.debug("public-key authentication for {}:{}", conn->host(), conn->port());
  auto shared = std::make_shared<SshKeyPtr>(std::move(key).value());
  co_return co_await on_owner(conn, key_on_owner(conn, std::move(username), std::move(shared)));
}

asio::awaitable<SshResult<void>> authenticate_key_file(std::shared_ptr<Connection> conn, std::string username,
                                                       std::string key_path, std::optional<std::string> passphrase) {
  co_return co_await authenticate_key(std::move(conn), std::move(username), key_text_from(key_path),
                                      std::move(passphrase));
}

}  // namespace pelorn::ssh
