#include "ssh/private_key.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "ssh/key_file.hpp"
#include "storage/connect_texts.hpp"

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

// The fields of the SSH wire form, read in turn from a byte string; a read past its end fails.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : rest_(bytes) {}
  std::optional<std::uint32_t> u32() {
    if (rest_.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
    rest_.remove_prefix(4);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  }
  std::optional<std::string_view> string() {
    const auto length = u32();
    if (!length || *length > rest_.size()) return std::nullopt;
    const auto out = rest_.substr(0, *length);
    rest_.remove_prefix(*length);
    return out;
  }

 private:
  std::string_view rest_;
};

// What an OpenSSH private key says of its sealing before the key itself (OpenSSH's PROTOCOL.key):
// the cipher ("none" for an open key), the key derivation and, for bcrypt, its round count.
struct OpenSshSeal {
  std::string cipher;
  std::string kdf;
  std::optional<std::uint32_t> rounds;
};

std::optional<OpenSshSeal> openssh_seal(std::string_view text) {
  if (text.find("BEGIN OPENSSH PRIVATE KEY") == std::string_view::npos) return std::nullopt;
  const std::string blob = base64_body(text, "-----BEGIN OPENSSH PRIVATE KEY-----");
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!std::string_view(blob).starts_with(kMagic)) return std::nullopt;
  WireReader wire(std::string_view(blob).substr(kMagic.size()));
  const auto cipher = wire.string();
  if (!cipher) return std::nullopt;
  OpenSshSeal seal{std::string(*cipher), {}, {}};
  if (const auto kdf = wire.string()) seal.kdf = std::string(*kdf);
  if (const auto options = wire.string(); options && seal.kdf == "bcrypt") {
    WireReader bcrypt(*options);
    if (bcrypt.string()) seal.rounds = bcrypt.u32();  // after the salt
  }
  return seal;
}

// Whether the key block is sealed under a passphrase: PEM says so in its header or its label; an
// OpenSSH key names its cipher right after the magic.
bool is_encrypted_key(std::string_view text) {
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  if (text.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string_view::npos) return true;
  const auto seal = openssh_seal(text);
  return seal && seal->cipher != "none";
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

// OpenSSL's objects, each freed by its own function.
template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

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
  OpenSslPtr<BIO, BIO_free> bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
  if (!bio) return false;
  std::string given = passphrase;
  OpenSslPtr<EVP_PKEY, EVP_PKEY_free> pkey(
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

// ---- what opening a sealed key costs ------------------------------------------------------------
//
// A sealed key names the cost of its own key derivation, and the decoders run all of it before
// they can tell a wrong passphrase (or none): a key file can ask for days of work. Each bound lies
// far above what key generators write and the counts people are advised to choose, and keeps the
// decode here to some 4 s, within the wait a login gives it (kKeyDecodeTimeout).

// An OpenSSH key's bcrypt rounds cost some 8 ms each here; the 2^32 - 1 a file may ask for would
// take over a year. ssh-keygen writes 16 unless told otherwise (-a), and the counts advised stay
// near 100.
constexpr std::uint32_t kMaxBcryptRounds = 512;
// PKCS#8's PBKDF2 (and the iterations of the older PKCS#5 and PKCS#12 schemes) cost under 1 µs
// each here, and an RSA or ECDSA key is decrypted twice (by the Ed25519 check, then by libssh).
// OpenSSL writes 2048 unless told otherwise (-iter); the counts advised for PBKDF2 stay under a
// million.
constexpr std::uint64_t kMaxKdfIterations = 2'000'000;
// scrypt's work is N·r·p; OpenSSL writes 16384·8·1 unless told otherwise, and refuses on its own
// what needs more than 32 MiB (128·N·r bytes) whatever p is.
constexpr std::uint64_t kMaxScryptWork = std::uint64_t{1} << 22;

template <class T, auto Free>
OpenSslPtr<T, Free> unpacked(const ASN1_ITEM* item, const ASN1_TYPE* parameter) {
  return OpenSslPtr<T, Free>(static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter)));
}

std::optional<std::uint64_t> uint64_of(const ASN1_INTEGER* n) {
  std::uint64_t value = 0;
  if (n == nullptr || ASN1_INTEGER_get_uint64(&value, n) != 1) return std::nullopt;
  return value;
}

std::string iterations_refusal(std::uint64_t iterations) {
  return fmt::format("the private key asks for {} key-derivation iterations to be opened, more than the {} Pelorn "
                     "runs (OpenSSL writes 2048 unless told more with -iter)",
                     iterations, kMaxKdfIterations);
}

// The derivation an encrypted PKCS#8 key names in its clear header, read without decrypting.
std::optional<std::string> pkcs8_refusal(std::string_view text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string_view::npos) return std::nullopt;
  OpenSslPtr<BIO, BIO_free> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  OpenSslPtr<X509_SIG, X509_SIG_free> sealed(bio ? PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The decoder that follows must not find this failure queued; it reports the text its own way.
  ERR_clear_error();
  if (!sealed) return std::nullopt;
  const X509_ALGOR* scheme = nullptr;
  X509_SIG_get0(sealed.get(), &scheme, nullptr);
  if (OBJ_obj2nid(scheme->algorithm) != NID_pbes2) {
    auto pbe = unpacked<PBEPARAM, PBEPARAM_free>(ASN1_ITEM_rptr(PBEPARAM), scheme->parameter);
    const auto iterations = pbe ? uint64_of(pbe->iter) : std::nullopt;
    if (iterations && *iterations > kMaxKdfIterations) return iterations_refusal(*iterations);
    return std::nullopt;
  }
  auto pbes2 = unpacked<PBE2PARAM, PBE2PARAM_free>(ASN1_ITEM_rptr(PBE2PARAM), scheme->parameter);
  if (!pbes2 || !pbes2->keyfunc) return std::nullopt;
  const X509_ALGOR* kdf = pbes2->keyfunc;
  if (OBJ_obj2nid(kdf->algorithm) == NID_id_scrypt) {
    auto scrypt = unpacked<SCRYPT_PARAMS, SCRYPT_PARAMS_free>(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf->parameter);
    if (!scrypt) return std::nullopt;
    const auto n = uint64_of(scrypt->costParameter), r = uint64_of(scrypt->blockSize),
               p = uint64_of(scrypt->parallelizationParameter);
    if (!n || !r || !p || *n == 0 || *r == 0 || *p == 0) return std::nullopt;
    if (*n <= kMaxScryptWork / *r && *n * *r <= kMaxScryptWork / *p) return std::nullopt;
    return fmt::format("the private key asks for scrypt work of {}·{}·{} (N·r·p) to be opened, more than the {} "
                       "Pelorn runs (OpenSSL writes 16384·8·1 unless told otherwise)",
                       *n, *r, *p, kMaxScryptWork);
  }
  if (OBJ_obj2nid(kdf->algorithm) != NID_id_pbkdf2) return std::nullopt;
  auto pbkdf2 = unpacked<PBKDF2PARAM, PBKDF2PARAM_free>(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter);
  const auto iterations = pbkdf2 ? uint64_of(pbkdf2->iter) : std::nullopt;
  if (iterations && *iterations > kMaxKdfIterations) return iterations_refusal(*iterations);
  return std::nullopt;
}

// Why opening the key would cost more than any key generator asks, or nothing.
std::optional<std::string> derivation_refusal(std::string_view text) {
  if (const auto seal = openssh_seal(text); seal && seal->rounds && *seal->rounds > kMaxBcryptRounds)
    return fmt::format("the private key asks for {} bcrypt rounds to be opened, more than the {} Pelorn runs "
                       "(ssh-keygen writes 16 unless told more with -a)",
                       *seal->rounds, kMaxBcryptRounds);
  return pkcs8_refusal(text);
}

// Key text as the decoders read it: from the key's start, and with every line's indentation gone.
// OpenSSL finds PEM's marker and header lines only at the start of a line, where libssh's reader of
// the OpenSSH format finds its markers anywhere: a key pasted from an indented document is the same
// key in either format.
void unindented(std::string_view text, std::string& out) {
  text = storage::key_text_start(text);
  out.reserve(text.size());
  bool line_start = true;
  for (const char c : text) {
    if (line_start && (c == ' ' || c == '\t')) continue;
    line_start = c == '\n';
    out.push_back(c);
  }
}

}  // namespace

bool key_needs_passphrase(std::string_view key_text) { return is_encrypted_key(key_text); }

SshResult<SshKeyPtr> decode_private_key(const std::string& key_text, const std::optional<std::string>& passphrase) {
  init_libssh();
  if (!has_private_key_block(key_text))
    return fail(SshError::key("no private key block found in the key text"));
  Wiped text;
  unindented(key_text, text.str());
  if (auto costly = derivation_refusal(text.str())) return fail(SshError::key(std::move(*costly)));
  ssh_key key = nullptr;
  const std::string given = passphrase.value_or("");
  if (Wiped openssh; ed25519_pkcs8_as_openssh(text.str(), given, openssh)) {
    if (ssh_pki_import_privkey_base64(openssh.str().c_str(), "", nullptr, nullptr, &key) == SSH_OK && key)
      return SshKeyPtr(key);
    return fail(SshError::key("the private key could not be decoded (corrupt or unsupported format)"));
  }
  if (ssh_pki_import_privkey_base64(text.str().c_str(), given.c_str(), nullptr, nullptr, &key) == SSH_OK && key)
    return SshKeyPtr(key);
  if (is_encrypted_key(key_text)) {
    if (given.empty()) return fail(SshError::key("the private key is encrypted and no passphrase was given"));
    return fail(SshError::key("wrong passphrase for the encrypted private key"));
  }
  return fail(SshError::key("the private key could not be decoded (corrupt or unsupported format)"));
}


}  // namespace pelorn::ssh
