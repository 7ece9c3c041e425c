#include "util/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

namespace pelorn::util {

namespace {

constexpr int kLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper instead of zlib's
constexpr int kMemLevel = 8;              // zlib's default
constexpr int kOsUnknown = 255;           // RFC 1952: the writer's file system is not claimed
constexpr std::size_t kChunk = std::size_t{64} << 10;
// zlib counts in uInt; larger buffers are handed over in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

struct Deflater {
  z_stream s{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&s);
  }
};

struct Inflater {
  z_stream s{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&s);
  }
};

uInt slice_of(std::size_t remaining) { return static_cast<uInt>(std::min(remaining, kMaxSlice)); }

std::string zlib_message(const z_stream& s, const char* fallback) {
  return std::string("invalid gzip data: ") + (s.msg != nullptr ? s.msg : fallback);
}

}  // namespace

std::vector<std::uint8_t> gzip_compress(std::span<const std::uint8_t> data) {
  Deflater d;
  if (deflateInit2(&d.s, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  d.ready = true;
  // Without a header of our own zlib writes its build's OS byte; zlib chooses extra flags 0 at
  // this level. The header must stay alive until deflate has written it.
  gz_header header{};
  header.os = kOsUnknown;
  deflateSetHeader(&d.s, &header);

  std::vector<std::uint8_t> out(std::max<std::size_t>(deflateBound(&d.s, data.size()), 64));
  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    if (d.s.avail_in == 0 && consumed < data.size()) {
      d.s.next_in = const_cast<Bytef*>(data.data() + consumed);
      d.s.avail_in = slice_of(data.size() - consumed);
      consumed += d.s.avail_in;
    }
    if (produced == out.size()) out.resize(out.size() * 2);
    d.s.next_out = out.data() + produced;
    d.s.avail_out = slice_of(out.size() - produced);
    const uInt offered = d.s.avail_out;
    const int flush = consumed == data.size() ? Z_FINISH : Z_NO_FLUSH;
    const int rc = deflate(&d.s, flush);
    produced += offered - d.s.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::bad_alloc();
  }
  out.resize(produced);
  return out;
}

Result<std::vector<std::uint8_t>> gzip_decompress(std::span<const std::uint8_t> data,
                                                  std::size_t max_output) {
  Inflater inf;
  if (inflateInit2(&inf.s, kGzipWindowBits) != Z_OK) return fail("not enough memory to decompress");
  inf.ready = true;

  // Inflating into a fixed chunk and appending checks the cap before the output grows past it.
  std::vector<std::uint8_t> chunk(kChunk);
  std::vector<std::uint8_t> out;
  std::size_t consumed = 0;
  for (;;) {
    if (inf.s.avail_in == 0 && consumed < data.size()) {
      inf.s.next_in = const_cast<Bytef*>(data.data() + consumed);
      inf.s.avail_in = slice_of(data.size() - consumed);
      consumed += inf.s.avail_in;
    }
    inf.s.next_out = chunk.data();
    inf.s.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&inf.s, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - inf.s.avail_out;
    if (produced > max_output - out.size())
      return fail("decompressed data exceeds the limit of " + std::to_string(max_output) + " bytes");
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
    switch (rc) {
      case Z_STREAM_END:
        return out;
      case Z_OK:
        continue;
      case Z_BUF_ERROR:
        // The output chunk was empty, so no progress means the input ran out.
        return fail("invalid gzip data: the data ends before the end of its member");
      case Z_NEED_DICT:
        return fail("invalid gzip data: a preset dictionary is required");
      case Z_MEM_ERROR:
        return fail("not enough memory to decompress");
      default:
        return fail(zlib_message(inf.s, "corrupt data"));
    }
  }
}

}  // namespace pelorn::util
