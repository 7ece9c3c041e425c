#pragma once
// Writes a stream that arrives in small pieces (a download's network reads) into a PendingFile on a
// thread of its own and, when asked, takes its SHA-256 on another, so that receiving, writing and
// hashing a large download overlap instead of taking turns on the receiving thread.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/files.hpp"
#include "util/result.hpp"

namespace pelorn::util {

class BackgroundWriter {
 public:
  // The pieces are copied into this many buffers of kBufferBytes, written and hashed a whole buffer
  // at a time; the receiving thread waits while all of them are in use. Together they stay small
  // enough to remain in the processor's shared cache as they pass from thread to thread: a pool of
  // 8 MiB made a 256 MiB download take about 40 % more processor time.
  static constexpr std::size_t kBufferBytes = 256 << 10;
  static constexpr std::size_t kBuffers = 8;

  // `file` must outlive this writer and is written only by it until finish() has returned.
  BackgroundWriter(PendingFile& file, bool hashed);
  // Without finish(), what is still queued is dropped unwritten: the file is being given up.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues a copy of `data`. Fails with the text of the first failed write, after which nothing
  // more is written.
  Result<void> write(std::string_view data);
  // Waits until everything queued is written and hashed; the first failed write's text if any.
  // Call once; nothing may be written after it.
  Result<void> finish();
  // After finish(), with `hashed`: the SHA-256 of everything written, as Sha256::hex_digest.
  std::string hex_digest();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace pelorn::util
