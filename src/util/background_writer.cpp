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

// Every buffer goes round: filled by the receiving thread, written by the writer, hashed by the
// hasher (when there is one), free again. Each stage takes them in order, so the file and the
// digest see the bytes in the order they arrived. A whole buffer per step keeps the lock and the
// system calls to a few per megabyte instead of one per network read (libcurl hands over 16 KiB).
struct BackgroundWriter::Shared {
  struct Buffer {
    char* bytes = nullptr;
    std::size_t size = 0;
  };

  Shared(PendingFile& f, bool hashed) : file(f) {
    if (hashed) hash.emplace();
  }

  PendingFile& file;
  std::optional<Sha256> hash;

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::unique_ptr<char[]>> owned;  // made as needed, at most kBuffers
  std::vector<Buffer> spare;
  std::deque<Buffer> to_write;
  std::deque<Buffer> to_hash;
  bool closed = false;     // nothing more will be queued
  bool written = false;    // the writer has written everything queued
  bool abandoned = false;  // the file is given up: stop without finishing the queue
  std::optional<std::string> error;

  Buffer filling;  // the receiving thread's own; not under mu

  std::thread writer;
  std::thread hasher;

  void write_all() {
    for (;;) {
      Buffer buffer;
      bool failed_before = false;
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return abandoned || closed || !to_write.empty(); });
        if (abandoned || to_write.empty()) break;
        buffer = to_write.front();
        to_write.pop_front();
        failed_before = error.has_value();
      }
      std::optional<std::string> failed;
      if (!failed_before) {
        if (auto done = file.write({reinterpret_cast<const std::uint8_t*>(buffer.bytes), buffer.size}); !done)
          failed = std::move(done).error();
      }
      {
        std::lock_guard lock(mu);
        if (failed && !error) error = std::move(failed);
        if (hash) {
          to_hash.push_back(buffer);
        } else {
          spare.push_back(buffer);
        }
      }
      changed.notify_all();
    }
    {
      std::lock_guard lock(mu);
      written = true;
    }
    changed.notify_all();
  }

  void hash_all() {
    for (;;) {
      Buffer buffer;
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return abandoned || written || !to_hash.empty(); });
        if (abandoned || to_hash.empty()) return;
        buffer = to_hash.front();
        to_hash.pop_front();
      }
      hash->update(std::string_view(buffer.bytes, buffer.size));
      {
        std::lock_guard lock(mu);
        spare.push_back(buffer);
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
      owned.push_back(std::make_unique_for_overwrite<char[]>(kBufferBytes));
      filling = {owned.back().get(), 0};
    }
    filling.size = 0;
    return {};
  }

  void hand_over() {
    {
      std::lock_guard lock(mu);
      to_write.push_back(filling);
    }
    filling = {};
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
    if (!s.filling.bytes) PELORN_TRY(s.take_buffer());
    const std::size_t take = std::min(data.size(), kBufferBytes - s.filling.size);
    std::memcpy(s.filling.bytes + s.filling.size, data.data(), take);
    s.filling.size += take;
    data.remove_prefix(take);
    if (s.filling.size == kBufferBytes) s.hand_over();
  }
  return {};
}

Result<void> BackgroundWriter::finish() {
  Shared& s = *shared_;
  if (s.filling.size > 0) s.hand_over();
  s.stop(false);
  if (s.error) return fail(*s.error);
  return {};
}

std::string BackgroundWriter::hex_digest() { return shared_->hash->hex_digest(); }

}  // namespace pelorn::util
