/*
 * Checks the sealed config file format from both sides: the bytes that sealing writes, and the
 * answers that opening gives to good, damaged, cut and oversized files. The helpers build files
 * under a cheap fixed key, so only the first two tests pay for the real key derivation. Damage
 * cases go through open_error, which unseals the same bytes whole and in pieces, requires both
 * ways to agree, and returns the text of open_config for the test to compare.
 */
#include "storage/config_file.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <utility>

#include "util/gzip.hpp"

namespace pelorn::storage {
namespace {

// The dash in the name is not ASCII, so the round trips also cover multi-byte UTF-8.
constexpr std::string_view kPayload =
    R"({"servers":[{"host":"10.0.0.1","name":"prod – east"}],"groups":[],"portForwards":[],"settings":[]})";

// The result points into the caller's characters, which must outlive it.
ByteView view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Stand-in for Argon2id where the format, not the cost, is under test. The key depends on every
// salt byte, so a damaged salt still yields a wrong key.
CryptoResult<Key> salt_twice(ByteView salt) {
  std::array<std::uint8_t, kKeySize> bytes{};
  // A 16-byte salt fills a 32-byte key twice over: key byte 16 is salt byte 0 again. The salt must
  // not be empty, since its size is the divisor.
  for (std::size_t i = 0; i < kKeySize; ++i) bytes[i] = salt[i % salt.size()];
  return Key(bytes);
}

// The key has to come from salt_twice over this very salt, because the tests open these files by
// running salt_twice on the salt stored in them.
SaltedKey cheap_salted_key() {
  SaltedKey out{};
  for (std::size_t i = 0; i < kSaltSize; ++i) out.salt[i] = static_cast<std::uint8_t>(0xa0 + i);
  out.key = *salt_twice(out.salt);
  return out;
}

Bytes cheap_file(std::string_view payload = kPayload) {
  auto file = seal_config(payload, cheap_salted_key());
  EXPECT_TRUE(file.ok());
  return *file;
}

// A file whose seal holds `plaintext` as is, for payloads our writer would never produce.
Bytes file_sealing(ByteView plaintext) {
  const SaltedKey salted = cheap_salted_key();
  auto sealed = encrypt(salted.key, plaintext);
  EXPECT_TRUE(sealed.ok());
  Bytes file;
  file.reserve(kConfigHeaderSize + sealed->size());
  // Magic and version are spelled out by hand, low version byte first, so these files do not
  // depend on the writer under test.
  for (std::uint8_t b : {'P', 'L', 'R', 'N', '\x01', '\x00'}) file.push_back(b);
  file.insert(file.end(), salted.salt.begin(), salted.salt.end());
  file.insert(file.end(), sealed->begin(), sealed->end());
  return file;
}

// One gzip member of `n` zero bytes, deflated a slice at a time so the test never holds `n`.
Bytes gzip_of_zeros(std::size_t n) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  // Z_RLE only looks for runs of one byte, which is all this input has.
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 8, Z_RLE), Z_OK);
  const Bytes slice(1 << 20, 0);
  Bytes out;
  std::array<std::uint8_t, 1 << 16> buffer;
  std::size_t left = n;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const std::size_t take = std::min(left, slice.size());
    // zlib declares next_in without const, but deflate only reads from it.
    s.next_in = const_cast<Bytef*>(slice.data());
    s.avail_in = static_cast<uInt>(take);
    // Must come before deflate, so that the last slice already goes in with Z_FINISH. For
    // 268435457 bytes that is 256 full slices, then a single byte with left at 0.
    left -= take;
    // A full output buffer means deflate may hold more, so it is called again with a fresh one.
    // After the last slice the loop goes on until the gzip trailer is out.
    do {
      s.next_out = buffer.data();
      s.avail_out = buffer.size();
      rc = deflate(&s, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - s.avail_out));
    } while (s.avail_out == 0 || (left == 0 && rc != Z_STREAM_END));
  }
  deflateEnd(&s);
  return out;
}

// unseal_config of the file read `piece` bytes at a time.
Result<Bytes, ConfigFileError> unseal_in_pieces(const Bytes& file, std::size_t piece) {
  std::size_t at = 0;
  Bytes member;
  PELORN_TRY(unseal_config(
      [&]() -> Result<ByteView> {
        // At the end of the file n is 0 and the view is empty, which is the reader's only way to
        // say there is no more. A 50-byte file in pieces of 17 is read as 17, 17, 16, then 0.
        const std::size_t n = std::min(piece, file.size() - at);
        at += n;
        return ByteView(file).subspan(at - n, n);
      },
      salt_twice,
      [&](ByteView got) -> Result<void> {
        member.insert(member.end(), got.begin(), got.end());
        return {};
      }));
  return member;
}

// The text of opening the file, checked to be the same whether it is read whole or in pieces.
std::string open_error(const Bytes& file) {
  auto whole = unseal_config(file, salt_twice);
  // Pieces of 1 split every field. Pieces of 17 end inside the salt first, and the second one then
  // runs across the end of the 22-byte header into the seal.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{17}}) {
    auto in_pieces = unseal_in_pieces(file, piece);
    SCOPED_TRACE(piece);
    EXPECT_EQ(in_pieces.ok(), whole.ok());
    if (whole.ok() && in_pieces.ok()) {
      EXPECT_EQ(*in_pieces, *whole);
    } else if (!whole.ok() && !in_pieces.ok()) {
      EXPECT_EQ(in_pieces.error().text(), whole.error().text());
    }
  }
  // The two unseal results are only compared with each other; the text handed back comes from
  // open_config.
  auto r = open_config(file, salt_twice);
  return r.ok() ? "opened" : r.error().text();
}

// The real key derivation, end to end: every seal differs, each opens with its password only.
TEST(ConfigFile, RoundTripsUnderThePasswordAndNoOther) {
  const std::string password = "hunter2 \xc3\xbc";
  auto first = seal_config(kPayload, password);
  auto second = seal_config(kPayload, password);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  // Bytes 6 to 21 are the salt. Comparing them separately matters because a fresh nonce alone
  // would already make the whole files differ.
  EXPECT_NE(Bytes(first->begin() + 6, first->begin() + 22), Bytes(second->begin() + 6, second->begin() + 22));
  for (const Bytes* file : {&*first, &*second}) {
    auto opened = open_config(*file, password);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, kPayload);
  }
  // Differs from the right password only in its last letter, a plain u for the two-byte one.
  auto wrong = open_config(*first, "hunter2 u");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "wrong password or corrupted file");
}

// What another build must find: magic, version 1, the salt, then encrypt() under
// derive_key(password, salt) of one gzip member of the JSON text.
TEST(ConfigFile, LaysOutMagicVersionSaltThenTheSealedGzipMember) {
  auto file = seal_config(kPayload, "");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(std::string(file->begin(), file->begin() + 4), "PLRN");
  EXPECT_EQ((*file)[4], 0x01);
  EXPECT_EQ((*file)[5], 0x00);
  // Takes the file apart with derive_key and decrypt rather than open_config, so a layout change
  // made to writer and reader alike still fails here.
  auto key = derive_key("", ByteView(*file).subspan(6, 16));
  ASSERT_TRUE(key.ok());
  auto member = decrypt(*key, ByteView(*file).subspan(22));
  ASSERT_TRUE(member.ok());
  EXPECT_EQ(*member, util::gzip_compress(view(kPayload)));
}

TEST(ConfigFile, HeaderChecks) {
  const Bytes good = cheap_file();
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes f = good;
    f[at] = value;
    return f;
  };
  // Holds the complete header, salt included, and nothing of the seal. One byte less and the
  // header itself is incomplete, which gives a different error.
  Bytes magic_only_22(good.begin(), good.begin() + 22);
  Bytes magic_only_21(good.begin(), good.begin() + 21);
  Bytes longer = good;
  longer.push_back(0);

  struct Case {
    const char* label;
    Bytes file;
    const char* expect;
  };
  // Opening tells a bad format from a bad password by the magic and the header length alone. The
  // two version bytes do not affect the result.
  const Case cases[] = {
      {"empty", {}, "invalid .pelorn file format"},
      {"21 bytes", magic_only_21, "invalid .pelorn file format"},
      {"wrong magic", with(3, 'M'), "invalid .pelorn file format"},
      {"lower-case magic", with(0, 'p'), "invalid .pelorn file format"},
      {"22 bytes: header, no seal", magic_only_22, "wrong password or corrupted file"},
      {"a byte after the tag", longer, "wrong password or corrupted file"},
      {"version 7 reads as 1", with(4, 7), "opened"},
      {"high version byte", with(5, 0xff), "opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(open_error(c.file), c.expect);
  }
}

TEST(ConfigFile, DerivesTheKeyFromTheStoredSaltAndPassesItsFailureOn) {
  const Bytes file = cheap_file();
  Bytes seen;
  auto opened = open_config(file, [&](ByteView salt) {
    seen.assign(salt.begin(), salt.end());
    return salt_twice(salt);
  });
  ASSERT_TRUE(opened.ok());
  const SaltedKey expected = cheap_salted_key();
  EXPECT_EQ(seen, Bytes(expected.salt.begin(), expected.salt.end()));

  // A failure of the derivation must reach the caller with its own text, not as a wrong password.
  auto failed = open_config(file, [](ByteView) -> CryptoResult<Key> {
    return fail(CryptoError::of(CryptoErrorKind::KeyDerivationFailed));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "key derivation failed");
}

TEST(ConfigFile, AnyDamageFromTheSaltOnIsAWrongPassword) {
  const Bytes good = cheap_file();
  // Starts at 6 because damaged magic gives another text and a changed version still opens.
  for (std::size_t i = 6; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes flipped = good;
    flipped[i] ^= 0x10;
    EXPECT_EQ(open_error(flipped), "wrong password or corrupted file");
  }
  // The shortest cuts leave less than a nonce and tag, yet must read the same as any other damage.
  for (std::size_t n = 22; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(open_error(Bytes(good.begin(), good.begin() + n)), "wrong password or corrupted file");
  }
}

TEST(ConfigFile, PayloadThatIsNotOneGzipMemberGivesTheDecompressorsText) {
  const Bytes member = util::gzip_compress(view(kPayload));
  EXPECT_EQ(open_error(file_sealing(view(kPayload))), "invalid gzip data: incorrect header check");
  // The last 4 bytes of a gzip member are its length field, so here the compressed data is
  // complete and only the trailer is cut.
  EXPECT_EQ(open_error(file_sealing(ByteView(member).first(member.size() - 4))),
            "invalid gzip data: the data ends before the end of its member");
  EXPECT_EQ(open_error(file_sealing({})), "invalid gzip data: the data ends before the end of its member");
}

TEST(ConfigFile, ReadingInPiecesPassesOnTheFailuresOfReadingAndKeeping) {
  const Bytes file = cheap_file();
  std::size_t reads = 0;
  auto failed_read = unseal_config(
      [&]() -> Result<ByteView> {
        // The first 30 bytes cover the header and 8 bytes of the seal, so the read error strikes
        // midway through the seal.
        if (reads++ == 0) return ByteView(file).first(30);
        return fail("Input/output error (os error 5)");
      },
      salt_twice, [](ByteView) -> Result<void> { return {}; });
  ASSERT_FALSE(failed_read.ok());
  EXPECT_EQ(failed_read.error().text(), "Input/output error (os error 5)");

  auto failed_keep = unseal_config(
      [&, given = false]() mutable -> Result<ByteView> {
        // std::exchange returns the old flag: the first call hands over the whole file, later ones
        // an empty view.
        if (std::exchange(given, true)) return ByteView();
        return file;
      },
      salt_twice, [](ByteView) -> Result<void> { return fail("No space left on device (os error 28)"); });
  ASSERT_FALSE(failed_keep.ok());
  EXPECT_EQ(failed_keep.error().text(), "No space left on device (os error 28)");
}

// A few hundred KiB that would inflate past 256 MiB: refused at the cap, not allocated in full.
TEST(ConfigFile, GzipBombIsRefusedAtTheCap) {
  // One byte over the cap is the smallest size that must be refused.
  const Bytes bomb = gzip_of_zeros(util::kMaxGunzipBytes + 1);
  ASSERT_LT(bomb.size(), 1u << 20);
  EXPECT_EQ(open_error(file_sealing(bomb)), "decompressed data exceeds the limit of 268435456 bytes");

}

}  // namespace
}  // namespace pelorn::storage
