// The allocator's free memory goes back once, when no transfer has run for the idle time: not
// while one runs, not while one that started in the meantime runs, and not again without another.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "sftp/transfer_memory.hpp"

namespace pelorn::sftp {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdle = 20ms;
// Long enough for any idle wait armed before it to have run out.
constexpr auto kWait = kIdle * 10;

struct Releases {
  asio::io_context io;
  int count = 0;
  TransferMemory memory{io.get_executor(), kIdle, [this] { ++count; }};

  int after_waiting() {
    io.restart();
    io.run_for(kWait);
    return count;
  }
};

TEST(TransferMemory, GoesBackOnceAfterTheLastOfOverlappingTransfers) {
  Releases r;
  std::optional<TransferMemory::Running> first = r.memory.running();
  std::optional<TransferMemory::Running> second = r.memory.running();
  first.reset();
  EXPECT_EQ(r.after_waiting(), 0) << "while the second still runs";
  second.reset();
  EXPECT_EQ(r.after_waiting(), 1);
  EXPECT_EQ(r.after_waiting(), 1) << "nothing ran since";
}

TEST(TransferMemory, ATransferStartedWhileIdlePutsItOff) {
  Releases r;
  std::optional<TransferMemory::Running> first = r.memory.running();
  first.reset();
  std::optional<TransferMemory::Running> next = r.memory.running();
  EXPECT_EQ(r.after_waiting(), 0) << "the next transfer runs";
  // A moved transfer ends once.
  std::optional<TransferMemory::Running> moved(std::move(*next));
  next.reset();
  EXPECT_EQ(r.after_waiting(), 0) << "the moved transfer still runs";
  moved.reset();
  EXPECT_EQ(r.after_waiting(), 1);
}

}  // namespace
}  // namespace pelorn::sftp
