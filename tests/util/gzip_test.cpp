#include "util/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace pelorn::util {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A pseudo-random, hardly compressible buffer.
Bytes noise(std::size_t n) {
  Bytes out(n);
  std::uint32_t x = 2463534242u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// What a reader makes of the member handed over `piece` bytes at a time, as a file is read.
Result<Bytes> gunzip_in_pieces(const Bytes& member, std::size_t piece) {
  std::size_t at = 0;
  GunzipReader reader([&]() -> Result<std::span<const std::uint8_t>> {
    const std::size_t n = std::min(piece, member.size() - at);
    at += n;
    return std::span<const std::uint8_t>(member.data() + at - n, n);
  });
  Bytes out;
  for (;;) {
    PELORN_TRY_ASSIGN(const auto got, reader.next());
    if (got.empty()) return out;
    out.insert(out.end(), got.begin(), got.end());
  }
}

TEST(Gzip, WritesTheFixedHeaderAndRoundTrips) {
  const Bytes header = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};
  const Bytes inputs[] = {{}, bytes_of("{\"servers\":[]}"), Bytes(100000, 'a'), noise(300000)};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.size());
    const Bytes packed = gzip_compress(input);
    ASSERT_GE(packed.size(), header.size() + 8);
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 10), header);
    auto unpacked = gzip_decompress(packed);
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();
    EXPECT_EQ(*unpacked, input);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4099}}) {
      auto in_pieces = gunzip_in_pieces(packed, piece);
      ASSERT_TRUE(in_pieces.ok()) << in_pieces.error();
      EXPECT_EQ(*in_pieces, input) << piece;
    }
  }
}

// The output must be a member any gzip reader takes, not only ours.
TEST(Gzip, ZlibStreamReaderReadsWhatWeWrite) {
  const Bytes input = bytes_of("payload \xe2\x80\x94 with UTF-8");
  Bytes packed = gzip_compress(input);
  z_stream s{};
  ASSERT_EQ(inflateInit2(&s, 15 + 32), Z_OK);  // automatic header detection
  Bytes out(input.size() + 16);
  s.next_in = packed.data();
  s.avail_in = static_cast<uInt>(packed.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  EXPECT_EQ(out, input);
}

TEST(Gzip, OutputIsCappedAtTheLimit) {
  const Bytes packed = gzip_compress(Bytes(1000, 0));
  auto at_limit = gzip_decompress(packed, 1000);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->size(), 1000u);
  auto over = gzip_decompress(packed, 999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "decompressed data exceeds the limit of 999 bytes");
}

TEST(Gzip, RefusesDamagedMembers) {
  const Bytes good = gzip_compress(bytes_of("some payload text, long enough to deflate"));
  auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
  Bytes bad_crc = good;
  bad_crc.at(bad_crc.size() - 8) ^= 1;  // first CRC-32 byte
  Bytes bad_length = good;
  bad_length.at(bad_length.size() - 1) ^= 1;  // last length byte
  Bytes bad_magic = good;
  bad_magic[0] = 0x1e;
  Bytes zlib_wrapped(64);
  uLongf zlen = zlib_wrapped.size();
  compress(zlib_wrapped.data(), &zlen, reinterpret_cast<const Bytef*>("abc"), 3);
  zlib_wrapped.resize(zlen);

  struct Case {
    const char* label;
    Bytes input;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "invalid gzip data: the data ends before the end of its member"},
      {"header only", cut(10), "invalid gzip data: the data ends before the end of its member"},
      {"trailer cut", cut(good.size() - 1), "invalid gzip data: the data ends before the end of its member"},
      {"crc", bad_crc, "invalid gzip data: incorrect data check"},
      {"length", bad_length, "invalid gzip data: incorrect length check"},
      {"magic", bad_magic, "invalid gzip data: incorrect header check"},
      {"zlib format", zlib_wrapped, "invalid gzip data: incorrect header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = gzip_decompress(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(gunzip_in_pieces(c.input, 3).error(), c.error) << "the same, read in pieces";
  }
  // A member that cannot be read fails with the reading's own text.
  GunzipReader unreadable([]() -> Result<std::span<const std::uint8_t>> { return fail("Input/output error"); });
  EXPECT_EQ(unreadable.next().error(), "Input/output error");
}

TEST(Gzip, ReadsOnlyTheFirstMember) {
  Bytes two = gzip_compress(bytes_of("first"));
  const Bytes second = gzip_compress(bytes_of("second"));
  two.insert(two.end(), second.begin(), second.end());
  two.push_back(0x00);
  auto r = gzip_decompress(two);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, bytes_of("first"));
}

}  // namespace
}  // namespace pelorn::util
