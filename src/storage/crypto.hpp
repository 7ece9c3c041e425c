#pragma once
// Password-based keys, authenticated sealing of byte strings, and their hexadecimal text form.
// Nothing here keeps state: every key is handed in by the caller, so any thread may call in.
//
// Keys and sealed values must open in every build, so the parameters below are part of the
// stored data's format: changing one makes existing files and columns unreadable.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/error.hpp"
#include "util/result.hpp"

namespace pelorn::storage {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kKeySize = 32;    // AES-256 key, also the Argon2id output
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;  // the GCM nonce size that needs no extra hashing
inline constexpr std::size_t kTagSize = 16;
// A sealed value is nonce ‖ ciphertext ‖ tag, the ciphertext as long as the plaintext.
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;

// Argon2id cost (RFC 9106, version 0x13): 64 MiB, three passes, four lanes.
inline constexpr std::uint32_t kArgon2MemoryKiB = 65536;
inline constexpr std::uint32_t kArgon2Passes = 3;
inline constexpr std::uint32_t kArgon2Lanes = 4;

enum class CryptoErrorKind {
  RandomFailed,
  InvalidKey,
  EncryptionFailed,
  DecryptionFailed,
  DataTooShort,
  KeyDerivationFailed,
  NotSet,
  IncorrectPassword,
  Database,
};

struct CryptoError {
  CryptoErrorKind kind;
  // Database: the wrapped StorageError's text. Empty for every other kind.
  std::string detail;

  // "random number generation failed", …, "database error: {detail}".
  std::string text() const;

  static CryptoError of(CryptoErrorKind kind) { return {kind, {}}; }
  static CryptoError database(const StorageError& e) { return {CryptoErrorKind::Database, e.text()}; }
};

template <class T>
using CryptoResult = Result<T, CryptoError>;

// 32 bytes of key material that are wiped when the object goes away (copies included).
class Key {
 public:
  Key() = default;
  explicit Key(std::span<const std::uint8_t, kKeySize> bytes);
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  std::span<const std::uint8_t, kKeySize> bytes() const { return bytes_; }
  // Lets a Key go wherever a key's bytes are taken (encrypt, decrypt).
  operator ByteView() const { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

using Salt = std::array<std::uint8_t, kSaltSize>;

struct SaltedKey {
  Salt salt;  // stored by the caller beside whatever the key seals
  Key key;    // never stored
};

// `n` bytes from the operating system's cryptographic random source.
CryptoResult<Bytes> random_bytes(std::size_t n);

// Argon2id of the password's bytes exactly as given (no trimming or normalisation; empty is
// allowed) with the salt. Every call pays the full cost; nothing is cached.
CryptoResult<Key> derive_key(std::string_view password, ByteView salt);

// A fresh random salt and the password's key under it.
CryptoResult<SaltedKey> new_salted_key(std::string_view password);

// AES-256-GCM with a fresh random nonce and no associated data: nonce ‖ ciphertext ‖ tag.
// Sealing the same plaintext twice gives different outputs.
CryptoResult<Bytes> encrypt(ByteView key, ByteView plaintext);

// Opens what encrypt sealed. A wrong key and damaged data cannot be told apart: both give
// DecryptionFailed, and no part of an unauthenticated plaintext is returned.
CryptoResult<Bytes> decrypt(ByteView key, ByteView sealed);

// decrypt() of a sealed value that is read a piece at a time, too large to hold whole: the caller
// splits off the nonce and the tag and hands the ciphertext over in pieces of any size. What
// update() gives out is unauthenticated until finish() accepted the tag, so nothing may act on it
// before then.
class SealOpener {
 public:
  static CryptoResult<SealOpener> start(ByteView key, std::span<const std::uint8_t, kNonceSize> nonce);
  SealOpener(SealOpener&&) noexcept;
  SealOpener& operator=(SealOpener&&) noexcept;
  ~SealOpener();

  // Opens `ciphertext` into `plain`, which is as long.
  CryptoResult<void> update(ByteView ciphertext, std::span<std::uint8_t> plain);
  // DecryptionFailed unless the tag matches everything given to update().
  CryptoResult<void> finish(std::span<const std::uint8_t, kTagSize> tag);

 private:
  struct State;
  explicit SealOpener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// encrypt() of a plaintext handed over a piece at a time, too large to hold whole: the sealed form
// is nonce() ‖ the ciphertext of every piece in order ‖ finish()'s tag.
class SealWriter {
 public:
  // Under a fresh random nonce.
  static CryptoResult<SealWriter> start(ByteView key);
  SealWriter(SealWriter&&) noexcept;
  SealWriter& operator=(SealWriter&&) noexcept;
  ~SealWriter();

  std::span<const std::uint8_t, kNonceSize> nonce() const;
  // Seals `plain` into `ciphertext`, which is as long.
  CryptoResult<void> update(ByteView plain, std::span<std::uint8_t> ciphertext);
  CryptoResult<std::array<std::uint8_t, kTagSize>> finish();

 private:
  struct State;
  explicit SealWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Two lower-case hexadecimal digits per byte, no separators.
std::string hex_encode(ByteView bytes);

// Reads the text two bytes at a time; each pair is either two hexadecimal digits (either case)
// or '+' and one digit. Pairs that read otherwise, and an odd last byte, are skipped: a damaged
// text gives a shorter result, which the callers refuse by its length or by a failed decrypt.
Bytes hex_decode(std::string_view text);

}  // namespace pelorn::storage
