#include "ssh/private_key.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "ssh/key_file.hpp"

namespace pelorn::ssh {

namespace {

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

// Key material on the heap that is wiped when it goes away, whatever path the decoding took.
class Wiped {
 public:
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  std::string& str() { return bytes_; }

 private:
  std::string bytes_;
};

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Never prompts: OpenSSL's default callback would ask on the terminal when given no passphrase.
int passphrase_callback(char* buf, int size, int, void* user) {
  const auto* given = static_cast<const std::string*>(user);
  if (given->empty() || given->size() > static_cast<size_t>(size)) return 0;
  std::memcpy(buf, given->data(), given->size());
  return static_cast<int>(given->size());
}

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

constexpr size_t kEd25519Bytes = 32;

// libssh 0.10 accepts an Ed25519 key in PKCS#8 but cannot sign with it (its Ed25519 code wants
// the key in its own form, which only the OpenSSH format fills in). Such a key is opened here with
// OpenSSL and handed on as the equivalent unencrypted OpenSSH key text. Answers false when the
// text is no PKCS#8 Ed25519 key OpenSSL can open with `passphrase`; the caller's own decoding
// then reports why.
bool ed25519_pkcs8_as_openssh(const std::string& key_text, const std::string& passphrase, Wiped& out) {
  if (key_text.find("-----BEGIN PRIVATE KEY-----") == std::string::npos &&
      key_text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string::npos)
    return false;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
  if (!bio) return false;
  std::string given = passphrase;
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_callback, &given));
  OPENSSL_cleanse(given.data(), given.size());
  // A key this path cannot open is left to libssh, which must not find our failure queued.
  if (!pkey) ERR_clear_error();
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) return false;

  std::array<unsigned char, kEd25519Bytes> pub{};
  Wiped seed;
  seed.str().assign(kEd25519Bytes, '\0');
  size_t pub_len = pub.size(), seed_len = kEd25519Bytes;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &pub_len) != 1 || pub_len != kEd25519Bytes ||
      EVP_PKEY_get_raw_private_key(pkey.get(), reinterpret_cast<unsigned char*>(seed.str().data()), &seed_len) != 1 ||
      seed_len != kEd25519Bytes)
    return false;
  const std::string_view pub_view(reinterpret_cast<const char*>(pub.data()), pub.size());

  // The "openssh-key-v1" container, unencrypted, one key: OpenSSH's PROTOCOL.key.
  std::string public_blob;
  put_string(public_blob, "ssh-ed25519");
  put_string(public_blob, pub_view);

  Wiped secret_part;
  std::string& priv = secret_part.str();
  priv.reserve(256);
  std::uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  put_u32(priv, check);
  put_u32(priv, check);
  put_string(priv, "ssh-ed25519");
  put_string(priv, pub_view);
  // The private half as OpenSSH keeps it: the 32-byte seed followed by the public key.
  put_u32(priv, 2 * kEd25519Bytes);
  priv.append(seed.str());
  priv.append(pub_view);
  put_string(priv, "");  // comment
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);

  Wiped blob;
  std::string& b = blob.str();
  b.reserve(priv.size() + public_blob.size() + 96);
  b.append("openssh-key-v1", 15);  // with its terminating NUL
  put_string(b, "none");          // cipher
  put_string(b, "none");          // key derivation
  put_string(b, "");              // its options
  put_u32(b, 1);
  put_string(b, public_blob);
  put_string(b, priv);

  Wiped encoded;
  encoded.str().assign(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.str().data()),
                                reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  std::string& text = out.str();
  text.reserve(static_cast<size_t>(n) + static_cast<size_t>(n) / 70 + 80);
  text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (int at = 0; at < n; at += 70) {
    text.append(encoded.str().data() + at, static_cast<size_t>(std::min(70, n - at)));
    text.push_back('\n');
  }
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  return true;
}

}  // namespace

bool key_needs_passphrase(std::string_view key_text) { return is_encrypted_key(key_text); }

SshResult<SshKeyPtr> decode_private_key(const std::string& key_text, const std::optional<std::string>& passphrase) {
  init_libssh();
  if (!has_private_key_block(key_text))
    return fail(SshError::key("no private key block found in the key text"));
  ssh_key key = nullptr;
  const std::string given = passphrase.value_or("");
  if (Wiped openssh; ed25519_pkcs8_as_openssh(key_text, given, openssh)) {
    if (ssh_pki_import_privkey_base64(openssh.str().c_str(), "", nullptr, nullptr, &key) == SSH_OK && key)
      return SshKeyPtr(key);
    return fail(SshError::key("the private key could not be decoded (corrupt or unsupported format)"));
  }
  if (ssh_pki_import_privkey_base64(key_text.c_str(), given.c_str(), nullptr, nullptr, &key) == SSH_OK && key)
    return SshKeyPtr(key);
  if (is_encrypted_key(key_text)) {
    if (given.empty()) return fail(SshError::key("the private key is encrypted and no passphrase was given"));
    return fail(SshError::key("wrong passphrase for the encrypted private key"));
  }
  return fail(SshError::key("the private key could not be decoded (corrupt or unsupported format)"));
}

}  // namespace pelorn::ssh
