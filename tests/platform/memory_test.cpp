// Free memory goes back to the system from wherever it lies: below a block still in use, and in
// the arena of a thread other than the main one, as a transfer's pipeline on its connection's
// thread does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.hpp"

namespace pelorn::platform {
namespace {

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kBlocks = 64;

// The compiler may not leave out what is written to `p`, nor the allocation itself.
void keep(void* p) { asm volatile("" : : "r"(p) : "memory"); }

std::size_t anonymous_kib() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind("Anonymous:", 0) == 0) return std::stoul(line.substr(10));
  return 0;
}

TEST(ReleaseFreeMemory, GivesBackFreedBlocksThatBlocksInUseKeepInTheirArena) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
  std::vector<void*> pins;
  std::thread([&] {
    // Once a block of this size is freed, glibc takes the next ones from the arena instead of
    // mapping each on its own.
    void* first = std::malloc(kBlock);
    keep(first);
    std::free(first);
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 1, kBlock);
      keep(blocks.back());
      // A small block after each keeps it from joining the arena's free end.
      pins.push_back(std::malloc(64));
      keep(pins.back());
    }
    for (void* b : blocks) std::free(b);
  }).join();
  const std::size_t before = anonymous_kib();
  release_free_memory();
  const std::size_t after = anonymous_kib();
  for (void* p : pins) std::free(p);
  EXPECT_GE(before, after + kBlocks * kBlock / 1024 * 3 / 4) << "before " << before << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace pelorn::platform
