#pragma once
// Bytes that compress to nothing and repeat for a seed, for tests that copy whole files.
#include <cstddef>
#include <random>
#include <string>

namespace pelorn::test {

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

}  // namespace pelorn::test
