#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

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

struct BackgroundSha256::Queue {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> pieces;
  std::size_t queued_bytes = 0;
  bool closed = false;
  Sha256 hash;
  std::thread worker;

  void run() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return closed || !pieces.empty(); });
        if (pieces.empty()) return;
        piece = std::move(pieces.front());
        pieces.pop_front();
        queued_bytes -= piece.size();
      }
      changed.notify_all();
      hash.update(piece);
    }
  }
  void close() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    changed.notify_all();
    worker.join();
  }
};

BackgroundSha256::BackgroundSha256() : queue_(std::make_unique<Queue>()) {
  queue_->worker = std::thread([q = queue_.get()] { q->run(); });
}

BackgroundSha256::~BackgroundSha256() { queue_->close(); }

void BackgroundSha256::update(std::string_view data) {
  std::unique_lock lock(queue_->mu);
  queue_->changed.wait(lock, [&] { return queue_->queued_bytes < kMaxQueuedBytes; });
  queue_->pieces.emplace_back(data);
  queue_->queued_bytes += data.size();
  lock.unlock();
  queue_->changed.notify_all();
}

std::string BackgroundSha256::hex_digest() {
  queue_->close();
  return queue_->hash.hex_digest();
}

}  // namespace pelorn::util
