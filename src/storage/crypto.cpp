/*
 * Turns passwords into keys and seals byte strings with AES-256-GCM, either whole or piece by
 * piece. The one-shot functions run on the streaming classes: start sets up an OpenSSL context
 * with key and nonce, update passes data through it, and finish produces or checks the tag. Those
 * three steps must come in that order, and the pieces in the order of the text. Failures come back
 * as a CryptoError kind, and buffers left half done by a failed one-shot call are wiped first. The
 * hexadecimal helpers at the end stand apart from the cipher code.
 */
#include "storage/crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

namespace pelorn::storage {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP takes lengths as int; larger inputs go through in slices. GCM's own length limit
// (about 64 GiB) is enforced by OpenSSL and surfaces as a failed update.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

CryptoError error(CryptoErrorKind kind) { return CryptoError::of(kind); }

// Runs the cipher over `in` into `out` (same length; GCM is a stream mode, so no padding).
bool update_all(EVP_CIPHER_CTX* ctx, bool encrypting, const std::uint8_t* in, std::size_t length,
                std::uint8_t* out) {
  // A length of zero skips the loop and succeeds, so the possibly null pointer of an empty span is
  // not handed to OpenSSL.
  std::size_t done = 0;
  while (done < length) {
    // The minimum is taken in size_t before the cast, so the int cannot overflow: 2.5 GiB goes
    // through as 1 GiB, 1 GiB and 0.5 GiB.
    const int slice = static_cast<int>(std::min(length - done, kMaxSlice));
    int written = 0;
    const int ok = encrypting ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, slice)
                              : EVP_DecryptUpdate(ctx, out + done, &written, in + done, slice);
    // GCM gives out as many bytes as it takes in, so a different count would leave a gap in `out`
    // and is treated as a failure.
    if (ok != 1 || written != slice) return false;
    done += static_cast<std::size_t>(slice);
  }
  return true;
}

// Sets up AES-256-GCM for one message; the key's length is checked before OpenSSL sees it.
std::optional<CryptoError> start_gcm(EVP_CIPHER_CTX* ctx, bool encrypting, ByteView key,
                                     const std::uint8_t* nonce, CryptoErrorKind setup_failure) {
  // EVP receives a bare pointer and reads 32 bytes from it whatever the view's size, so a shorter
  // key would be read past its end.
  if (key.size() != kKeySize) return error(CryptoErrorKind::InvalidKey);
  // No nonce length is set, which leaves GCM's default of 12 bytes; kNonceSize has to agree with
  // it.
  const int ok = encrypting
                     ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce)
                     : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
  if (ok != 1) return error(setup_failure);
  return std::nullopt;
}

// The digit's value from 0 to 15, or -1 for any other character; callers must test for the -1
// before shifting or combining it.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string CryptoError::text() const {
  switch (kind) {
    case CryptoErrorKind::RandomFailed:
      return "random number generation failed";
    case CryptoErrorKind::InvalidKey:
      return "invalid encryption key";
    case CryptoErrorKind::EncryptionFailed:
      return "encryption failed";
    case CryptoErrorKind::DecryptionFailed:
      return "decryption failed \u2014 wrong key or corrupted data";
    case CryptoErrorKind::DataTooShort:
      return "encrypted data too short to contain nonce and tag";
    case CryptoErrorKind::KeyDerivationFailed:
      return "key derivation failed";
    case CryptoErrorKind::NotSet:
      return "master password not set";
    case CryptoErrorKind::IncorrectPassword:
      return "master password is incorrect";
    case CryptoErrorKind::Database:
      return "database error: " + detail;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind lacks its text.
  return detail;
}

Key::Key(std::span<const std::uint8_t, kKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

CryptoResult<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  std::size_t done = 0;
  // RAND_bytes takes its count as an int, hence the slices. For n = 0 the loop does not run and
  // the result is empty.
  while (done < n) {
    const int slice = static_cast<int>(std::min(n - done, kMaxSlice));
    if (RAND_bytes(out.data() + done, slice) != 1) return fail(error(CryptoErrorKind::RandomFailed));
    done += static_cast<std::size_t>(slice);
  }
  return out;
}

CryptoResult<Key> derive_key(std::string_view password, ByteView salt) {
  // libargon2 takes 32-bit lengths; a longer password is the one way derivation fails.
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX)
    return fail(error(CryptoErrorKind::KeyDerivationFailed));
  Key key;
  const int rc = argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKiB, kArgon2Lanes, password.data(),
                                   password.size(), salt.data(), salt.size(), key.data(), kKeySize);
  // Other refusals by the library, such as failing to allocate its working memory, end here too;
  // the local key is wiped as it leaves scope.
  if (rc != ARGON2_OK) return fail(error(CryptoErrorKind::KeyDerivationFailed));
  return key;
}

CryptoResult<SaltedKey> new_salted_key(std::string_view password) {
  SaltedKey out{};
  // The salt has to be filled before the derivation below reads it, or the stored salt would not
  // reproduce the key.
  if (RAND_bytes(out.salt.data(), static_cast<int>(out.salt.size())) != 1)
    return fail(error(CryptoErrorKind::RandomFailed));
  PELORN_TRY_ASSIGN(out.key, derive_key(password, out.salt));
  return out;
}

// Lives on the heap behind a unique_ptr, so moving a writer leaves the context and the nonce where
// they are.
struct SealWriter::State {
  CipherCtx ctx;
  std::array<std::uint8_t, kNonceSize> nonce;
};

SealWriter::SealWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because State is incomplete in the header. A
// moved-from writer has no state and may only be assigned to or destroyed.
SealWriter::SealWriter(SealWriter&&) noexcept = default;
SealWriter& SealWriter::operator=(SealWriter&&) noexcept = default;
SealWriter::~SealWriter() = default;

CryptoResult<SealWriter> SealWriter::start(ByteView key) {
  auto state = std::make_unique<State>();
  // A nonce must not repeat under one key, since GCM then loses both secrecy and authenticity;
  // drawing it here keeps callers from supplying their own.
  if (RAND_bytes(state->nonce.data(), static_cast<int>(kNonceSize)) != 1)
    return fail(error(CryptoErrorKind::RandomFailed));
  state->ctx.reset(EVP_CIPHER_CTX_new());
  if (!state->ctx) return fail(error(CryptoErrorKind::EncryptionFailed));
  if (auto e = start_gcm(state->ctx.get(), true, key, state->nonce.data(), CryptoErrorKind::EncryptionFailed))
    return fail(*e);
  return SealWriter(std::move(state));
}

// The span points into the heap state: it outlives a move of the writer, but not the writer that
// ends up owning the state.
std::span<const std::uint8_t, kNonceSize> SealWriter::nonce() const { return state_->nonce; }

CryptoResult<void> SealWriter::update(ByteView plain, std::span<std::uint8_t> ciphertext) {
  // The sizes are compared first because update_all writes plain.size() bytes without knowing
  // where the output ends.
  if (ciphertext.size() != plain.size() ||
      !update_all(state_->ctx.get(), true, plain.data(), plain.size(), ciphertext.data()))
    return fail(error(CryptoErrorKind::EncryptionFailed));
  return {};
}

CryptoResult<std::array<std::uint8_t, kTagSize>> SealWriter::finish() {
  std::array<std::uint8_t, kTagSize> tag;
  // GCM has no last block to write, but the final call still wants an output pointer. The tag can
  // be fetched only after that call.
  std::uint8_t none[1];
  int final_written = 0;
  if (EVP_EncryptFinal_ex(state_->ctx.get(), none, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
    return fail(error(CryptoErrorKind::EncryptionFailed));
  return tag;
}

CryptoResult<Bytes> encrypt(ByteView key, ByteView plaintext) {
  // Keeps the sum below from wrapping round to a small buffer.
  if (plaintext.size() > SIZE_MAX - kSealOverhead) return fail(error(CryptoErrorKind::EncryptionFailed));
  PELORN_TRY_ASSIGN(SealWriter writer, SealWriter::start(key));
  // Five bytes of plaintext give 33: the nonce at 0 to 11, the ciphertext at 12 to 16 and the tag
  // at 17 to 32.
  Bytes sealed(kSealOverhead + plaintext.size());
  const std::span<std::uint8_t> body(sealed.data() + kNonceSize, plaintext.size());
  std::copy(writer.nonce().begin(), writer.nonce().end(), sealed.begin());
  auto failed = [&sealed](CryptoError e) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    return CryptoResult<Bytes>(fail(std::move(e)));
  };
  if (auto done = writer.update(plaintext, body); !done) return failed(std::move(done).error());
  auto tag = writer.finish();
  if (!tag) return failed(std::move(tag).error());
  std::copy(tag->begin(), tag->end(), sealed.end() - kTagSize);
  return sealed;
}

struct SealOpener::State {
  CipherCtx ctx;
};

SealOpener::SealOpener(std::unique_ptr<State> state) : state_(std::move(state)) {}
SealOpener::SealOpener(SealOpener&&) noexcept = default;
SealOpener& SealOpener::operator=(SealOpener&&) noexcept = default;
SealOpener::~SealOpener() = default;

CryptoResult<SealOpener> SealOpener::start(ByteView key, std::span<const std::uint8_t, kNonceSize> nonce) {
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_CIPHER_CTX_new());
  if (!state->ctx) return fail(error(CryptoErrorKind::DecryptionFailed));
  if (auto e = start_gcm(state->ctx.get(), false, key, nonce.data(), CryptoErrorKind::DecryptionFailed))
    return fail(*e);
  return SealOpener(std::move(state));
}

CryptoResult<void> SealOpener::update(ByteView ciphertext, std::span<std::uint8_t> plain) {
  // Both spans must be equally long; what lands in `plain` is not yet authenticated.
  if (plain.size() != ciphertext.size() ||
      !update_all(state_->ctx.get(), false, ciphertext.data(), ciphertext.size(), plain.data()))
    return fail(error(CryptoErrorKind::DecryptionFailed));
  return {};
}

CryptoResult<void> SealOpener::finish(std::span<const std::uint8_t, kTagSize> tag) {
  // OpenSSL's tag setter takes a writable pointer, so the stored tag is copied out.
  std::array<std::uint8_t, kTagSize> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  std::uint8_t none[1];
  int final_written = 0;
  // EVP_DecryptFinal_ex compares the tags in constant time.
  if (EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), expected.data()) != 1 ||
      EVP_DecryptFinal_ex(state_->ctx.get(), none, &final_written) != 1)
    return fail(error(CryptoErrorKind::DecryptionFailed));
  return {};
}

CryptoResult<Bytes> decrypt(ByteView key, ByteView sealed) {
  // Guards the subtraction and the fixed-size first and last below. Exactly 28 bytes is valid: an
  // empty body whose tag is still checked.
  if (sealed.size() < kSealOverhead) return fail(error(CryptoErrorKind::DataTooShort));
  const ByteView body = sealed.subspan(kNonceSize, sealed.size() - kSealOverhead);
  PELORN_TRY_ASSIGN(SealOpener opener, SealOpener::start(key, sealed.first<kNonceSize>()));
  Bytes plain(body.size());
  // The tag is checked after the whole body went through; on failure the plaintext already written
  // is wiped, so none of it lingers in freed memory.
  if (!opener.update(body, plain) || !opener.finish(sealed.last<kTagSize>())) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(error(CryptoErrorKind::DecryptionFailed));
  }
  return plain;
}

std::string hex_encode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // The high half comes first: 0x4a gives '4', then 'a'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

Bytes hex_decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // Written as i + 1 < size so that an empty text does not underflow, as size - 1 would.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const auto first = static_cast<unsigned char>(text[i]);
    const int low = hex_digit(static_cast<unsigned char>(text[i + 1]));
    if (low < 0) continue;
    // "+7" gives the byte 7, just as "07" does, and "4A" gives 4 << 4 | 10 = 74.
    if (first == '+') {
      out.push_back(static_cast<std::uint8_t>(low));
    } else if (const int high = hex_digit(first); high >= 0) {
      out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
  }
  return out;
}

}  // namespace pelorn::storage
