#pragma once
// The password-protected configuration file: the JSON text of an export, gzip-compressed and
// sealed under a key derived from a password of the user's choice.
//
//   offset  length  content
//   0       4       "PLRN"
//   4       2       format version, little-endian, written as 1 (readers do not look at it)
//   6       16      Argon2id salt of the file password
//   22      …       encrypt() of the gzip member: nonce ‖ ciphertext ‖ tag
//
// Outside the seal the file shows only the magic, the version and the salt.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "storage/crypto.hpp"
#include "util/result.hpp"

namespace pelorn::storage {

inline constexpr std::array<std::uint8_t, 4> kConfigMagic = {'P', 'L', 'R', 'N'};
inline constexpr std::uint16_t kConfigVersion = 1;
inline constexpr std::size_t kConfigHeaderSize = kConfigMagic.size() + 2 + kSaltSize;

enum class ConfigFileErrorKind {
  InvalidFormat,  // too short for the header, or not our magic
  WrongPassword,  // the seal does not open: wrong password or damaged bytes
  KeyDerivation,  // detail: the CryptoError text
  Decompress,     // detail: the decompressor's text
  Io,             // detail: the system's text of reading the file or keeping its member
};

struct ConfigFileError {
  ConfigFileErrorKind kind;
  std::string detail;

  // "invalid .pelorn file format", "wrong password or corrupted file", or the detail.
  std::string text() const;
};

// The whole file for `payload_json`, under a fresh salt and nonce: two exports of the same
// payload with the same password differ. Fails only with the CryptoError text of the random
// source, the key derivation or the sealing.
Result<Bytes> seal_config(std::string_view payload_json, std::string_view password);
// The same under a salt and key the caller already has (derive_key of the password and salt).
Result<Bytes> seal_config(std::string_view payload_json, const SaltedKey& salted);

// Where a file being written goes, a piece at a time (valid only during the call); the error is
// the system's text.
using ConfigFileOutput = std::function<Result<void>(ByteView)>;

// seal_config of a payload too large to hold whole, written as its text comes: the header and
// the nonce at once, each piece of the text deflated and sealed as it is given, the rest of the
// member and the tag at finish(). The error is the CryptoError's text or the output's.
class ConfigFileWriter {
 public:
  static Result<ConfigFileWriter> start(const SaltedKey& salted, ConfigFileOutput out);
  ConfigFileWriter(ConfigFileWriter&&) noexcept;
  ConfigFileWriter& operator=(ConfigFileWriter&&) noexcept;
  ~ConfigFileWriter();

  Result<void> write(std::string_view json);
  // Nothing may be written after it.
  Result<void> finish();

 private:
  struct State;
  explicit ConfigFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The payload's JSON text, not yet parsed. Takes any bytes.
Result<std::string, ConfigFileError> open_config(ByteView file, std::string_view password);
// The same with the password's key derivation supplied by the caller, who is handed the salt
// read from the file. Lets the format be exercised without paying for Argon2id each time.
using ConfigKeyDerivation = std::function<CryptoResult<Key>(ByteView salt)>;
Result<std::string, ConfigFileError> open_config(ByteView file, const ConfigKeyDerivation& derive);
// The gzip member under the seal, not yet inflated: a reader that walks the text as it inflates
// never holds it whole. Fails as open_config does, short of the decompressor's errors.
Result<Bytes, ConfigFileError> unseal_config(ByteView file, const ConfigKeyDerivation& derive);

// A file too large to hold whole as it is read: its next bytes (valid until the next call), empty
// at its end, or the system's error text.
using ConfigFileInput = std::function<Result<ByteView>()>;
// Where the member goes as it is opened, a piece at a time; the error is the system's text.
using ConfigMemberOutput = std::function<Result<void>(ByteView)>;
// unseal_config of a file read a piece at a time, its member handed to `out` as it is opened.
// GCM vouches for the member only at the file's end, so `out` is given bytes that only a success
// makes genuine: after a failure, throw them away. Fails as unseal_config does, or with Io.
Result<void, ConfigFileError> unseal_config(const ConfigFileInput& in, const ConfigKeyDerivation& derive,
                                            const ConfigMemberOutput& out);
Result<void, ConfigFileError> unseal_config(const ConfigFileInput& in, std::string_view password,
                                            const ConfigMemberOutput& out);

}  // namespace pelorn::storage
