/*
 * Feeds data piecewise to an OpenSSL digest context and reads the result once.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace pelorn::util {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // May be null when allocation fails; the constructor checks before using it.
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const unsigned char> data) {
  EVP_DigestUpdate(context_->md.get(), data.data(), data.size());
}

std::array<unsigned char, 32> Sha256::digest() {
  std::array<unsigned char, 32> out{};
  unsigned int length = 0;
  // Finalises the context, so no update() or second digest may follow.
  EVP_DigestFinal_ex(context_->md.get(), out.data(), &length);
  return out;
}

std::string Sha256::hex_digest() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (const unsigned char byte : digest()) {
    // High half first: 0xa3 becomes "a3".
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return hex;
}

}  // namespace pelorn::util
