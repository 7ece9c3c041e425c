#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelorn::util {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const unsigned char> data) {
  EVP_DigestUpdate(context_->md.get(), data.data(), data.size());
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

// The receiving thread copies pieces into large buffers of its own and hands over only full ones,
// so it takes the lock once per megabyte instead of once per network read, and the buffers are
// reused rather than allocated (and their pages faulted in) again for every megabyte.
struct BackgroundSha256::Queue {
  static constexpr std::size_t kBufferBytes = 1 << 20;

  std::mutex mu;
  std::condition_variable has_work;
  std::condition_variable has_room;
  std::deque<std::string> full;
  std::vector<std::string> spare;
  bool closed = false;
  Sha256 hash;
  std::thread worker;
  std::string filling;  // the receiving thread's own; not under mu

  void run() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(mu);
        has_work.wait(lock, [&] { return closed || !full.empty(); });
        if (full.empty()) return;
        piece = std::move(full.front());
        full.pop_front();
      }
      hash.update(piece);
      piece.clear();
      {
        std::lock_guard lock(mu);
        spare.push_back(std::move(piece));
      }
      has_room.notify_one();
    }
  }

  void hand_over() {
    std::unique_lock lock(mu);
    has_room.wait(lock, [&] { return full.size() * kBufferBytes < kMaxQueuedBytes; });
    full.push_back(std::move(filling));
    if (!spare.empty()) {
      filling = std::move(spare.back());
      spare.pop_back();
    } else {
      filling = std::string();
    }
    lock.unlock();
    has_work.notify_one();
  }

  void add(std::string_view data) {
    while (!data.empty()) {
      if (filling.capacity() < kBufferBytes) filling.reserve(kBufferBytes);
      const std::size_t take = std::min(data.size(), kBufferBytes - filling.size());
      filling.append(data.substr(0, take));
      data.remove_prefix(take);
      if (filling.size() == kBufferBytes) hand_over();
    }
  }

  void close() {
    if (!filling.empty()) hand_over();
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    has_work.notify_all();
    worker.join();
  }
};

BackgroundSha256::BackgroundSha256() : queue_(std::make_unique<Queue>()) {
  queue_->worker = std::thread([q = queue_.get()] { q->run(); });
}

BackgroundSha256::~BackgroundSha256() { queue_->close(); }

void BackgroundSha256::update(std::string_view data) { queue_->add(data); }

std::string BackgroundSha256::hex_digest() {
  queue_->close();
  return queue_->hash.hex_digest();
}

}  // namespace pelorn::util
