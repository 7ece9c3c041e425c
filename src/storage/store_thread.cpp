#include "storage/store_thread.hpp"

#include <asio/post.hpp>
#include <future>
#include <memory>

namespace pelorn::storage {

const util::OwnerStrand& store_thread() {
  // Never destroyed: work may still be queued on it when the process ends.
  static const auto* strand = new util::OwnerStrand(util::start_owner_thread("pelorn-secrets"));
  return *strand;
}

bool wait_for_store_thread(std::chrono::steady_clock::time_point deadline) {
  // The strand runs what is posted in order: once this has run, so has everything before it.
  auto reached = std::make_shared<std::promise<void>>();
  auto future = reached->get_future();
  asio::post(store_thread(), [reached] { reached->set_value(); });
  return future.wait_until(deadline) == std::future_status::ready;
}

}  // namespace pelorn::storage
