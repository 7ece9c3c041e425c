#pragma once
// SHA-256 over data that arrives in pieces, with the digest as bytes or lower-case hexadecimal.
#include <array>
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
  // The digest of everything so far. Either ends the hashing.
  std::array<unsigned char, 32> digest();
  std::string hex_digest();  // 64 lower-case hexadecimal digits

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace pelorn::util
