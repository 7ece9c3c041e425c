#include "util/runtime.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <thread>

namespace pelorn::util {
namespace {
constexpr unsigned kMinIoThreads = 2;
constexpr unsigned kMaxIoThreads = 4;
constexpr unsigned kBlockingThreads = 8;  // file system and DNS calls mostly wait, they don't compute
}  // namespace

Runtime::Runtime() : blocking_(kBlockingThreads) {
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), kMinIoThreads, kMaxIoThreads);
  for (unsigned i = 0; i < n; ++i) {
    std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    }).detach();
  }
}

Runtime& runtime() {
  // Never destroyed: its threads end with the process, and tasks may still hold it at exit.
  static Runtime* instance = new Runtime();
  return *instance;
}

}  // namespace pelorn::util
