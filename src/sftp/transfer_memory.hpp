#pragma once
// What transfers leave in the allocator, given back once they are over.
//
// A transfer's pipeline (its WRITEs queued for the channel, up to kTransferDepth of
// kTransferRequest bytes while the server's window is shut; the replies read for its READs) is
// allocated on its connection's thread, in that thread's glibc arena. Freed, it goes back to the
// system only if it lies at the arena's end: a small block allocated meanwhile beyond it (an
// event's text, a terminal's output) keeps all of it, and every connection that carried transfers
// could come to hold a pipeline's worth. So once no transfer has run for a moment, the allocator's
// free pages go back to the system, wherever they lie.
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace pelorn::sftp {

// How long no transfer runs before the memory goes back: files sent one after another give it
// back once, after the last.
inline constexpr std::chrono::milliseconds kReleaseWhenIdleFor{1000};

class TransferMemory {
 public:
  // `release` runs on `executor` each time no transfer has run for `idle`.
  TransferMemory(asio::any_io_executor executor, std::chrono::milliseconds idle, std::function<void()> release);
  TransferMemory(const TransferMemory&) = delete;
  TransferMemory& operator=(const TransferMemory&) = delete;

  // Held by a transfer from its start to its end, from any thread.
  class Running {
   public:
    explicit Running(TransferMemory& owner) : owner_(&owner) { owner_->started(); }
    Running(Running&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Running& operator=(Running&&) = delete;
    ~Running() {
      if (owner_) owner_->ended();
    }

   private:
    TransferMemory* owner_;
  };
  Running running() { return Running(*this); }

 private:
  void started();
  void ended();

  asio::any_io_executor executor_;
  std::chrono::milliseconds idle_;
  std::function<void()> release_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  // Moves with every start and end: a wait armed before the last of them is out of date.
  std::uint64_t changes_ = 0;
};

// The process's, for every transfer: the memory goes back on the blocking pool.
TransferMemory& transfer_memory();

}  // namespace pelorn::sftp
