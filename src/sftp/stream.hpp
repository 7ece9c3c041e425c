#pragma once
// The byte stream an SFTP client speaks over: an "sftp" subsystem channel of an SSH connection in
// the product, any stream socket for a stand-in peer. Everything but executor() runs on that
// executor only; nothing here blocks.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace pelorn::sftp {

using Clock = std::chrono::steady_clock;
// The SSH connection's strand, whose thread runs as long as any copy of it exists.
using Strand = util::OwnerStrand;

// What read_some and write_some answer besides a byte count.
inline constexpr long kStreamEnded = -1;   // the peer closed its end
inline constexpr long kStreamFailed = -2;  // the stream or its connection broke (see error_text())

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual const Strand& executor() const = 0;
  // Bytes taken now; 0 when the peer has no room for more yet.
  virtual long write_some(std::span<const char> bytes) = 0;
  // Bytes read now; 0 when nothing has arrived.
  virtual long read_some(std::span<char> into) = 0;
  // Suspends until something may have changed (data, room, an end, a wake()).
  virtual asio::awaitable<void> activity() = 0;
  virtual void wake() = 0;
  // Counts wake-ups: a caller that saw it move since before its own reads and writes must look
  // again instead of waiting, as the wake-up those caused found nobody waiting.
  virtual std::uint64_t wake_count() const = 0;
  // Waits until bulk data may be queued without making the connection's interactive traffic wait
  // behind it.
  virtual asio::awaitable<void> bulk_room() = 0;
  // Sends the end of the stream and closes it, then waits (until `deadline` at most) for the
  // peer's close. A stream that already ended counts as closed.
  virtual asio::awaitable<Result<void>> close(Clock::time_point deadline) = 0;
  // Why the stream failed.
  virtual std::string error_text() const = 0;
  // `ending` is called once the stream's connection is about to be ended from our side: what must
  // still happen on the peer happens now, and the stream closes after it. A stream over a
  // connection that never announces its end never calls it.
  virtual void on_ending(std::function<void()> ending) { (void)ending; }
};

}  // namespace pelorn::sftp
