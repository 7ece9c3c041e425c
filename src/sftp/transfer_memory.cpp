/*
 * Counts running transfers under a mutex; when the count falls to zero a timer is armed, and its
 * handler calls the release only if no transfer started or ended meanwhile.
 */
#include "sftp/transfer_memory.hpp"

#include <asio/steady_timer.hpp>
#include <memory>

#include "platform/memory.hpp"
#include "util/runtime.hpp"

namespace pelorn::sftp {

TransferMemory::TransferMemory(asio::any_io_executor executor, std::chrono::milliseconds idle,
                               std::function<void()> release)
    : executor_(std::move(executor)), idle_(idle), release_(std::move(release)) {}

void TransferMemory::started() {
  const std::lock_guard lock(mutex_);
  ++running_;
  ++changes_;
}

void TransferMemory::ended() {
  std::uint64_t ended_at = 0;
  {
    const std::lock_guard lock(mutex_);
    ++changes_;
    if (--running_ > 0) return;
    ended_at = changes_;
  }
  auto timer = std::make_shared<asio::steady_timer>(executor_, idle_);
  // The handler holds `timer`, which keeps the wait alive after this function returns; `this` is
  // held raw and must outlive it.
  timer->async_wait([this, timer, ended_at](asio::error_code ec) {
    if (ec) return;
    {
      const std::lock_guard lock(mutex_);
      // One transfer leaves changes_ at 2; another run wholly within the wait makes it 4, so this
      // wait yields to the later one, though running_ is 0 again.
      if (changes_ != ended_at) return;
    }
    // Runs outside the lock, so transfers can start or end meanwhile without waiting for it.
    release_();
  });
}

TransferMemory& transfer_memory() {
  // Never destroyed, as the runtime whose pool it waits on.
  static TransferMemory* instance =
      new TransferMemory(util::runtime().blocking().get_executor(), kReleaseWhenIdleFor, platform::release_free_memory);
  return *instance;
}

}  // namespace pelorn::sftp
