#include "util/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <optional>
#include <string>
#include <utility>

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

struct GzipWriter::State {
  Deflater deflater;
  // zlib writes the header from this as the member begins, so it lives as long as the stream.
  gz_header header{};
  GzipOutput output;
  std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(kChunk);
  std::optional<std::string> error;

  // Deflates `data` with `flush`, handing every full chunk (and at the end the last one) out.
  Result<void> deflate_all(std::span<const std::uint8_t> data, int flush) {
    if (error) return fail(*error);
    z_stream& s = deflater.s;
    std::size_t consumed = 0;
    for (;;) {
      if (s.avail_in == 0 && consumed < data.size()) {
        s.next_in = const_cast<Bytef*>(data.data() + consumed);
        s.avail_in = slice_of(data.size() - consumed);
        consumed += s.avail_in;
      }
      s.next_out = chunk.data();
      s.avail_out = static_cast<uInt>(chunk.size());
      const int rc = deflate(&s, consumed == data.size() ? flush : Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw std::bad_alloc();
      const std::size_t produced = chunk.size() - s.avail_out;
      if (produced > 0) {
        auto given = output(std::span<const std::uint8_t>(chunk.data(), produced));
        if (!given) {
          error = std::move(given).error();
          return fail(*error);
        }
      }
      // Done once zlib took everything and, with room left over, had no more to give.
      if (rc == Z_STREAM_END || (consumed == data.size() && s.avail_in == 0 && s.avail_out != 0 && flush != Z_FINISH))
        return {};
    }
  }
};

GzipWriter::GzipWriter(GzipOutput output) : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.output = std::move(output);
  if (deflateInit2(&st.deflater.s, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  st.deflater.ready = true;
  // Without a header of our own zlib writes its build's OS byte; zlib chooses extra flags 0 at
  // this level.
  st.header.os = kOsUnknown;
  deflateSetHeader(&st.deflater.s, &st.header);
}

GzipWriter::~GzipWriter() = default;

Result<void> GzipWriter::write(std::span<const std::uint8_t> data) { return state_->deflate_all(data, Z_NO_FLUSH); }

Result<void> GzipWriter::finish() { return state_->deflate_all({}, Z_FINISH); }

std::vector<std::uint8_t> gzip_compress(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  GzipWriter writer([&out](std::span<const std::uint8_t> piece) -> Result<void> {
    out.insert(out.end(), piece.begin(), piece.end());
    return {};
  });
  // Writing into memory does not fail.
  (void)writer.write(data);
  (void)writer.finish();
  return out;
}

struct GunzipReader::State {
  Inflater inflater;
  GunzipInput input;
  std::span<const std::uint8_t> piece;  // of the input, not yet handed to zlib
  bool input_ended = false;
  std::size_t max_output;
  std::size_t produced = 0;
  bool ended = false;
  std::optional<std::string> error;
  std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(kChunk);

  Result<std::span<const std::uint8_t>> failed(std::string text) {
    error = std::move(text);
    return fail(*error);
  }
};

GunzipReader::GunzipReader(std::span<const std::uint8_t> data, std::size_t max_output)
    : GunzipReader(GunzipInput([data, given = false]() mutable -> Result<std::span<const std::uint8_t>> {
                     if (std::exchange(given, true)) return std::span<const std::uint8_t>();
                     return data;
                   }),
                   max_output) {}

GunzipReader::GunzipReader(GunzipInput input, std::size_t max_output) : state_(std::make_unique<State>()) {
  state_->input = std::move(input);
  state_->max_output = max_output;
  if (inflateInit2(&state_->inflater.s, kGzipWindowBits) != Z_OK)
    state_->error = "not enough memory to decompress";
  else
    state_->inflater.ready = true;
}

GunzipReader::~GunzipReader() = default;

Result<std::span<const std::uint8_t>> GunzipReader::next() {
  State& st = *state_;
  if (st.error) return fail(*st.error);
  if (st.ended) return std::span<const std::uint8_t>();
  z_stream& s = st.inflater.s;
  for (;;) {
    while (s.avail_in == 0 && st.piece.empty() && !st.input_ended) {
      auto piece = st.input();
      if (!piece) return st.failed(std::move(piece).error());
      st.input_ended = piece->empty();
      st.piece = *piece;
    }
    if (s.avail_in == 0 && !st.piece.empty()) {
      s.next_in = const_cast<Bytef*>(st.piece.data());
      s.avail_in = slice_of(st.piece.size());
      st.piece = st.piece.subspan(s.avail_in);
    }
    // Inflating into a fixed chunk checks the cap before the output grows past it.
    s.next_out = st.chunk.data();
    s.avail_out = static_cast<uInt>(st.chunk.size());
    const int rc = inflate(&s, Z_NO_FLUSH);
    const std::size_t produced = st.chunk.size() - s.avail_out;
    if (produced > st.max_output - st.produced)
      return st.failed("decompressed data exceeds the limit of " + std::to_string(st.max_output) + " bytes");
    st.produced += produced;
    const std::span<const std::uint8_t> piece(st.chunk.data(), produced);
    switch (rc) {
      case Z_STREAM_END:
        st.ended = true;
        return piece;
      case Z_OK:
        if (produced == 0) continue;
        return piece;
      case Z_BUF_ERROR:
        // No progress: with room in the output chunk, only because the input ran out. A piece of
        // the input still to come is handed over on the next turn.
        if (!st.input_ended) continue;
        return st.failed("invalid gzip data: the data ends before the end of its member");
      case Z_NEED_DICT:
        return st.failed("invalid gzip data: a preset dictionary is required");
      case Z_MEM_ERROR:
        return st.failed("not enough memory to decompress");
      default:
        return st.failed(zlib_message(s, "corrupt data"));
    }
  }
}

Result<std::vector<std::uint8_t>> gzip_decompress(std::span<const std::uint8_t> data,
                                                  std::size_t max_output) {
  GunzipReader reader(data, max_output);
  std::vector<std::uint8_t> out;
  for (;;) {
    auto piece = reader.next();
    if (!piece) return fail(std::move(piece).error());
    if (piece->empty()) return out;
    out.insert(out.end(), piece->begin(), piece->end());
  }
}

}  // namespace pelorn::util
