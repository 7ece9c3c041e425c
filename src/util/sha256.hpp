#pragma once
// SHA-256 over data that arrives in pieces, with the digest as lower-case hexadecimal.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pelorn::util {

class Sha256 {
 public:
  // Throws std::runtime_error only when OpenSSL cannot set up the digest, which leaves nothing to do.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const unsigned char> data);
  void update(std::string_view data) { update({reinterpret_cast<const unsigned char*>(data.data()), data.size()}); }
  // The digest of everything so far, 64 lower-case hexadecimal digits. Ends the hashing.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// SHA-256 of a stream, computed on a thread of its own so that hashing a large download overlaps
// with receiving it. Pieces are copied into a bounded queue; update() waits while it is full.
class BackgroundSha256 {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 8 << 20;

  BackgroundSha256();
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void update(std::string_view data);
  // Waits for the queued pieces and gives the digest, as Sha256::hex_digest. Call once.
  std::string hex_digest();

 private:
  struct Queue;
  std::unique_ptr<Queue> queue_;
};

}  // namespace pelorn::util
