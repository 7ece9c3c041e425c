/*
 * Pins the cryptography that stored files depend on: Argon2id key derivation, the AES-GCM seal
 * laid out as nonce, ciphertext and tag, random bytes, and the hex helpers. Fixed vectors hold the
 * output to published or independently computed values, since a round trip alone would also pass
 * if both directions changed together. The remaining tests cover freshness of salts and nonces,
 * and which error each kind of bad input gives. The hex helpers serve the other tests too, so a
 * fault in them can show up there first.
 */
#include "storage/crypto.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace pelorn::storage {
namespace {

ByteView view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Yields 00, 01, 02 and so on, so a salt that is reordered or cut would change the derived key.
Bytes counting_salt() {
  Bytes salt(kSaltSize);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  return salt;
}

Key test_key(std::uint8_t fill) {
  std::array<std::uint8_t, kKeySize> bytes;
  bytes.fill(fill);
  return Key(bytes);
}

// RFC 9106 section 5.3. Proves the linked Argon2id is the standard one at version 0x13, which
// derive_key's stored keys depend on; the secret and associated data need the full context API.
TEST(DeriveKey, LibraryMatchesRfc9106Argon2idVector) {
  std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  std::array<std::uint8_t, 32> tag{};
  argon2_context ctx{};
  // The context keeps only pointers, so the tag and the four input vectors must stay alive and
  // unmoved until argon2_ctx returns.
  ctx.out = tag.data();
  ctx.outlen = tag.size();
  ctx.pwd = password.data();
  ctx.pwdlen = password.size();
  ctx.salt = salt.data();
  ctx.saltlen = salt.size();
  ctx.secret = secret.data();
  ctx.secretlen = secret.size();
  ctx.ad = ad.data();
  ctx.adlen = ad.size();
  // These costs belong to the vector (3 passes, 32 KiB, 4 lanes) and are far below the production
  // cost checked in the next test.
  ctx.t_cost = 3;
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  // The version goes into the hash, so another one would give a different tag from the same
  // inputs.
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(hex_encode(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Known answers from an independent Argon2id implementation at the production cost (t=3,
// m=64 MiB, p=4, 32 bytes): keys made by another build must match these byte for byte.
TEST(DeriveKey, GivesTheStandardKeyForThePasswordAndSalt) {
  struct Case {
    const char* label;
    std::string password;
    Bytes salt;
    const char* key_hex;
  };
  // The last case fixes that a password is used byte for byte, and the empty one that it is
  // accepted rather than refused. A changed answer here means existing files no longer open.
  const Case cases[] = {
      {"ascii", "correct horse battery staple", counting_salt(),
       "853b272a44db1421c02962669a55eb0994f3cab385ed1c4c79253eee19bab49e"},
      {"empty password", "", Bytes(kSaltSize, 0xaa),
       "488b3749c464fb355481e313fd708fd59846c573c7009a1fcade38cd8c950825"},
      {"utf-8 bytes as given", "p\xc3\xa4ssw\xc3\xb6rd", counting_salt(),
       "7240f238380e3bd9af44323106fee2e644a10f9575684f69a95d130fbf502cc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto key = derive_key(c.password, c.salt);
    ASSERT_TRUE(key.ok()) << key.error().text();
    EXPECT_EQ(hex_encode(key->bytes()), c.key_hex);
  }
}

TEST(NewSaltedKey, DrawsAFreshSaltAndDerivesItsKey) {
  auto a = new_salted_key("pw");
  auto b = new_salted_key("pw");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(hex_encode(a->salt), hex_encode(b->salt));
  // Deriving again from the returned salt proves that the key and salt belong together; a
  // mismatched pair would seal data that nobody could open.
  auto again = derive_key("pw", a->salt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(hex_encode(again->bytes()), hex_encode(a->key.bytes()));
}

TEST(Seal, RoundTripsAndAddsNonceAndTag) {
  const Key key = test_key(0x42);
  // The lengths sit on both sides of the 16-byte AES block, plus empty and large. GCM adds no
  // padding, so the sealed size grows by the same overhead for each of them.
  for (std::size_t length : {0u, 1u, 13u, 15u, 16u, 17u, 4096u}) {
    SCOPED_TRACE(length);
    Bytes plain(length);
    // A varied pattern, 1, 8, 15 and so on wrapping at 256, so that swapped or repeated blocks
    // would be noticed.
    for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto sealed = encrypt(key, plain);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->size(), length + kSealOverhead);
    auto opened = decrypt(key, *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Seal, SameInputTwiceGivesDifferentNoncesAndOutputs) {
  const Key key = test_key(0x42);
  auto a = encrypt(key, view("marker-13byte"));
  auto b = encrypt(key, view("marker-13byte"));
  ASSERT_TRUE(a.ok() && b.ok());
  // The nonce is the first kNonceSize bytes. It must differ each time, because reusing a GCM nonce
  // under one key exposes the relation between plaintexts and allows forged tags.
  EXPECT_NE(Bytes(a->begin(), a->begin() + kNonceSize), Bytes(b->begin(), b->begin() + kNonceSize));
  EXPECT_NE(*a, *b);
}

// GCM test cases 13 and 14 (all-zero 256-bit key and nonce) laid out as nonce ‖ ciphertext ‖ tag:
// pins the layout that other builds write.
TEST(Seal, OpensStandardAesGcmValuesInTheStoredLayout) {
  const Key zero_key = test_key(0);
  // Two hex digits stand for one byte, so this decodes to kNonceSize zero bytes.
  const std::string nonce(kNonceSize * 2, '0');
  auto empty = decrypt(zero_key, hex_decode(nonce + "530f8afbc74536b9a963b4f1c4cb738b"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto block = decrypt(zero_key, hex_decode(nonce + "cea7403d4d606b6e074ec5d3baf39d18" +
                                            "d0d1c8a799996bf0265b98b5d48ab919"));
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(*block, Bytes(16, 0));
}

TEST(Seal, AnyChangedByteOrWrongKeyFailsAsDecryptionFailed) {
  const Key key = test_key(0x42);
  auto sealed = encrypt(key, view("marker-13byte"));
  ASSERT_TRUE(sealed.ok());
  // Walks through nonce, ciphertext and tag alike: a change in any of them must fail the tag check
  // and return no plaintext.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    SCOPED_TRACE(i);
    Bytes damaged = *sealed;
    damaged[i] ^= 0x01;
    auto opened = decrypt(key, damaged);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind, CryptoErrorKind::DecryptionFailed);
  }
  std::array<std::uint8_t, kKeySize> other;
  std::copy(key.bytes().begin(), key.bytes().end(), other.begin());
  // Flips a single bit in the last byte, 0x42 to 0xc2, which shows that the key counts up to its
  // very end.
  other[31] ^= 0x80;
  auto opened = decrypt(Key(other), *sealed);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text(), "decryption failed \u2014 wrong key or corrupted data");
}

TEST(Seal, RefusesShortInputAndKeysOfTheWrongSize) {
  const Key key = test_key(0x42);
  // One byte below the minimum. Exactly kSealOverhead bytes is a valid length, namely a sealed
  // empty plaintext.
  auto short_input = decrypt(key, Bytes(kSealOverhead - 1, 0));
  ASSERT_FALSE(short_input.ok());
  EXPECT_EQ(short_input.error().text(), "encrypted data too short to contain nonce and tag");
  EXPECT_EQ(decrypt(key, Bytes{}).error().kind, CryptoErrorKind::DataTooShort);

  // 16 bytes would be a proper AES-128 key but is refused as well, and 31 and 33 lie just beside
  // the accepted size.
  for (std::size_t size : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(size);
    const Bytes bad_key(size, 0x42);
    auto sealed = encrypt(bad_key, view("x"));
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().text(), "invalid encryption key");
    // 40 bytes is enough for a nonce and tag, so the key is the only thing wrong with this call.
    EXPECT_EQ(decrypt(bad_key, Bytes(40, 0)).error().kind, CryptoErrorKind::InvalidKey);
  }
}

TEST(CryptoErrorText, DatabaseWrapsTheStorageErrorText) {
  // Each layer puts its own prefix in front of the text it wraps.
  const auto e = CryptoError::database(StorageError::no_rows());
  EXPECT_EQ(e.text(), "database error: SQLite error: Query returned no rows");
}

TEST(RandomBytes, GivesTheAskedLengthAndFreshBytes) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Asking for nothing succeeds with an empty result.
  EXPECT_TRUE(random_bytes(0)->empty());
}

TEST(Hex, EncodesLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xff, 0x0a}), "00ff0a");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  Bytes all(256);
  // The counter is an int because a std::uint8_t would wrap to 0 and never reach 256.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(hex_decode(text), all);
}

TEST(Hex, DecodeSkipsPairsThatDoNotRead) {
  struct Case {
    const char* text;
    Bytes expect;
  };
  // Decoding takes two bytes at a time from the left and drops each pair that does not read,
  // without reporting an error or shifting to find a better match. So "zz01" loses "zz" and keeps
  // 01, while " 1a" pairs the space with the 1 and loses everything.
  const Case cases[] = {
      {"00FF0a", {0x00, 0xff, 0x0a}},
      {"zz01", {0x01}},
      {"abc", {0xab}},             // odd last byte dropped
      {"", {}},
      {"+f01", {0x0f, 0x01}},      // '+' and one digit reads as that digit
      {"++", {}},
      {"-1", {}},                  // unsigned: no minus sign
      {"f+", {}},
      {" 1a", {}},                 // pairs are " 1" and "a": neither reads
      {"0x1f", {0x1f}},            // "0x" is just a bad pair
      {"\xc3\xa9" "ff", {0xff}},   // the two bytes of a non-ASCII letter form a bad pair
      {"a\xc3\xa9" "f", {}},       // … and misalign the rest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex_decode(c.text), c.expect);
  }
}

}  // namespace
}  // namespace pelorn::storage
