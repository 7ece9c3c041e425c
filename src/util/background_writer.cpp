#include "util/background_writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/sha256.hpp"

namespace pelorn::util {

// Every buffer goes round: filled by the receiving thread, then written by the writer and hashed by
// the hasher (when there is one) side by side, free again once both are done with it. Each of them
// takes the buffers in order, so the file and the digest see the bytes in the order they arrived,
// and neither waits for the other: a write held up by the page cache does not stall the hashing,
// which on its one core is what bounds a download with a digest. A whole buffer per step keeps the
// lock and the system calls to a few per megabyte instead of one per network read (libcurl hands
// over 16 KiB).
struct BackgroundWriter::Shared {
  struct Buffer {
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kBufferBytes);
    std::size_t size = 0;
    int users = 0;  // the writer and the hasher, while each still has it to do
  };

  Shared(PendingFile& f, bool hashed) : file(f) {
    if (hashed) hash.emplace();
  }

  PendingFile& file;
  std::optional<Sha256> hash;

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Buffer>> owned;  // made as needed, at most kBuffers
  std::vector<Buffer*> spare;
  std::deque<Buffer*> to_write;
  std::deque<Buffer*> to_hash;
  bool closed = false;     // nothing more will be queued
  bool abandoned = false;  // the file is given up: stop without finishing the queues
  std::optional<std::string> error;

  Buffer* filling = nullptr;  // the receiving thread's own; not under mu

  std::thread writer;
  std::thread hasher;

  // Takes the next buffer from `queue`, or null once it is closed and empty or abandoned.
  Buffer* next(std::deque<Buffer*>& queue) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return abandoned || closed || !queue.empty(); });
    if (abandoned || queue.empty()) return nullptr;
    Buffer* buffer = queue.front();
    queue.pop_front();
    return buffer;
  }

  // Under mu.
  void done_with(Buffer* buffer) {
    if (--buffer->users == 0) spare.push_back(buffer);
  }

  void write_all() {
    while (Buffer* buffer = next(to_write)) {
      bool failed_before = false;
      {
        std::lock_guard lock(mu);
        failed_before = error.has_value();
      }
      std::optional<std::string> failed;
      if (!failed_before) {
        if (auto done = file.write({reinterpret_cast<const std::uint8_t*>(buffer->bytes.get()), buffer->size}); !done)
          failed = std::move(done).error();
      }
      {
        std::lock_guard lock(mu);
        if (failed && !error) error = std::move(failed);
        done_with(buffer);
      }
      changed.notify_all();
    }
  }

  void hash_all() {
    while (Buffer* buffer = next(to_hash)) {
      hash->update(std::string_view(buffer->bytes.get(), buffer->size));
      {
        std::lock_guard lock(mu);
        done_with(buffer);
      }
      changed.notify_all();
    }
  }

  // Takes a free buffer for `filling`, waiting while all are in use; the write error if one failed.
  Result<void> take_buffer() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return error || !spare.empty() || owned.size() < kBuffers; });
    if (error) return fail(*error);
    if (!spare.empty()) {
      filling = spare.back();
      spare.pop_back();
    } else {
      owned.push_back(std::make_unique<Buffer>());
      filling = owned.back().get();
    }
    filling->size = 0;
    return {};
  }

  void hand_over() {
    {
      std::lock_guard lock(mu);
      filling->users = hash ? 2 : 1;
      to_write.push_back(filling);
      if (hash) to_hash.push_back(filling);
    }
    filling = nullptr;
    changed.notify_all();
  }

  void stop(bool abandon) {
    {
      std::lock_guard lock(mu);
      closed = true;
      abandoned = abandon;
    }
    changed.notify_all();
    if (writer.joinable()) writer.join();
    if (hasher.joinable()) hasher.join();
  }
};

BackgroundWriter::BackgroundWriter(PendingFile& file, bool hashed) : shared_(std::make_unique<Shared>(file, hashed)) {
  Shared* s = shared_.get();
  s->writer = std::thread([s] { s->write_all(); });
  if (hashed) s->hasher = std::thread([s] { s->hash_all(); });
}

BackgroundWriter::~BackgroundWriter() { shared_->stop(true); }

Result<void> BackgroundWriter::write(std::string_view data) {
  Shared& s = *shared_;
  while (!data.empty()) {
    if (!s.filling) PELORN_TRY(s.take_buffer());
    const std::size_t take = std::min(data.size(), kBufferBytes - s.filling->size);
    std::memcpy(s.filling->bytes.get() + s.filling->size, data.data(), take);
    s.filling->size += take;
    data.remove_prefix(take);
    if (s.filling->size == kBufferBytes) s.hand_over();
  }
  return {};
}

Result<void> BackgroundWriter::finish() {
  Shared& s = *shared_;
  if (s.filling) s.hand_over();
  s.stop(false);
  if (s.error) return fail(*s.error);
  return {};
}

std::string BackgroundWriter::hex_digest() { return shared_->hash->hex_digest(); }

}  // namespace pelorn::util
