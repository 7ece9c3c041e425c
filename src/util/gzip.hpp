#pragma once
// One gzip member (RFC 1952) in memory, as the configuration file carries its payload.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace pelorn::util {

// Far above any real payload (a catalogue of servers and settings), low enough that a small
// hostile member cannot make us allocate without end.
inline constexpr std::size_t kMaxGunzipBytes = std::size_t{256} << 20;

// Compresses `data` into one member at level 6. The header is fixed (1F 8B 08 00, time 0,
// extra flags 0, operating system 255, no name, comment or extra field) so that the same input
// always gives the same bytes. Throws std::bad_alloc only when zlib cannot get its memory.
std::vector<std::uint8_t> gzip_compress(std::span<const std::uint8_t> data);

// Where a GzipWriter hands its member, a piece at a time (valid only during the call); the error is
// the text the user sees.
using GzipOutput = std::function<Result<void>(std::span<const std::uint8_t>)>;

// The same member written a piece at a time, for data too large to hold whole: the pieces given to
// write() in order, deflated into the bytes gzip_compress gives for all of them at once. Throws
// std::bad_alloc only when zlib cannot get its memory. A failure of the output ends the writer.
class GzipWriter {
 public:
  explicit GzipWriter(GzipOutput output);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Result<void> write(std::span<const std::uint8_t> data);
  // The rest of the member and its trailer; nothing may be written after it.
  Result<void> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads one member to its end and checks its CRC-32 and length. Bytes after the member are not
// part of it and are ignored. Output beyond `max_output` bytes is refused rather than produced.
// The error is the text the user sees.
Result<std::vector<std::uint8_t>> gzip_decompress(std::span<const std::uint8_t> data,
                                                  std::size_t max_output = kMaxGunzipBytes);

// Where a GunzipReader takes a member from that is not held whole: its next bytes (valid until
// the next call), empty once there are no more, or the error text of reading them.
using GunzipInput = std::function<Result<std::span<const std::uint8_t>>()>;

// The same member read a piece at a time, for a reader that walks the text without holding it
// whole. Gives what gzip_decompress would give, piece by piece, and fails where and as it would.
class GunzipReader {
 public:
  explicit GunzipReader(std::span<const std::uint8_t> data, std::size_t max_output = kMaxGunzipBytes);
  // The member itself read a piece at a time too; a failure to read it is the reader's error.
  explicit GunzipReader(GunzipInput input, std::size_t max_output = kMaxGunzipBytes);
  ~GunzipReader();
  GunzipReader(const GunzipReader&) = delete;
  GunzipReader& operator=(const GunzipReader&) = delete;

  // The next piece of the output, valid until the next call; empty once the member has ended
  // (its check and length verified). After a failure every call gives the same error.
  Result<std::span<const std::uint8_t>> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelorn::util
