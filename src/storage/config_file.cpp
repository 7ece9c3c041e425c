#include "storage/config_file.hpp"

#include <algorithm>

#include "util/gzip.hpp"

namespace pelorn::storage {

namespace {

constexpr std::size_t kSaltOffset = kConfigMagic.size() + 2;

ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string ConfigFileError::text() const {
  switch (kind) {
    case ConfigFileErrorKind::InvalidFormat:
      return "invalid .pelorn file format";
    case ConfigFileErrorKind::WrongPassword:
      return "wrong password or corrupted file";
    case ConfigFileErrorKind::KeyDerivation:
    case ConfigFileErrorKind::Decompress:
      return detail;
  }
  return detail;
}

CryptoResult<Bytes> seal_config(std::string_view payload_json, std::string_view password) {
  PELORN_TRY_ASSIGN(const SaltedKey salted, new_salted_key(password));
  return seal_config(payload_json, salted);
}

CryptoResult<Bytes> seal_config(std::string_view payload_json, const SaltedKey& salted) {
  const Bytes compressed = util::gzip_compress(bytes_of(payload_json));
  PELORN_TRY_ASSIGN(const Bytes sealed, encrypt(salted.key, compressed));

  Bytes file;
  file.reserve(kConfigHeaderSize + sealed.size());
  file.insert(file.end(), kConfigMagic.begin(), kConfigMagic.end());
  file.push_back(static_cast<std::uint8_t>(kConfigVersion & 0xff));
  file.push_back(static_cast<std::uint8_t>(kConfigVersion >> 8));
  file.insert(file.end(), salted.salt.begin(), salted.salt.end());
  file.insert(file.end(), sealed.begin(), sealed.end());
  return file;
}

Result<std::string, ConfigFileError> open_config(ByteView file, std::string_view password) {
  return open_config(file, [password](ByteView salt) { return derive_key(password, salt); });
}

Result<Bytes, ConfigFileError> unseal_config(ByteView file, std::string_view password) {
  return unseal_config(file, [password](ByteView salt) { return derive_key(password, salt); });
}

Result<Bytes, ConfigFileError> unseal_config(ByteView file, const ConfigKeyDerivation& derive) {
  if (file.size() < kConfigHeaderSize || !std::equal(kConfigMagic.begin(), kConfigMagic.end(), file.begin()))
    return fail(ConfigFileError{ConfigFileErrorKind::InvalidFormat, {}});
  // The version is not looked at: every version so far has had this layout.

  auto key = derive(file.subspan(kSaltOffset, kSaltSize));
  if (!key) return fail(ConfigFileError{ConfigFileErrorKind::KeyDerivation, key.error().text()});

  auto compressed = decrypt(*key, file.subspan(kConfigHeaderSize));
  if (!compressed) return fail(ConfigFileError{ConfigFileErrorKind::WrongPassword, {}});
  return std::move(compressed).value();
}

Result<std::string, ConfigFileError> open_config(ByteView file, const ConfigKeyDerivation& derive) {
  PELORN_TRY_ASSIGN(const Bytes compressed, unseal_config(file, derive));
  auto json = util::gzip_decompress(compressed);
  if (!json) return fail(ConfigFileError{ConfigFileErrorKind::Decompress, std::move(json).error()});
  return std::string(json->begin(), json->end());
}

}  // namespace pelorn::storage
