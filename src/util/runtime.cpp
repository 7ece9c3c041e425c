#include "util/runtime.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <memory>
#include <pthread.h>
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

namespace detail {

void name_and_detach(std::thread& thread, const char* name) {
  pthread_setname_np(thread.native_handle(), name);
  // Detached: what ends it may happen on the thread itself (the last copy of an owner's strand
  // dropped there), or after whoever started it has gone.
  thread.detach();
}

}  // namespace detail

OwnerStrand start_owner_thread(const char* name) {
  auto io = std::make_unique<asio::io_context>(1);
  OwnerStrand strand = asio::make_strand(asio::prefer(io->get_executor(), asio::execution::outstanding_work.tracked));
  start_thread(name, [io = std::move(io)] { io->run(); });
  return strand;
}

}  // namespace pelorn::util
