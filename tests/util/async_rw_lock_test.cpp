#include "util/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace pelorn::util {
namespace {

using namespace std::chrono_literals;

// Each task takes its side, records when it got it, holds it for `hold`, then lets go. One
// single-threaded context makes the order of events exact.
struct Script {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> log;

  void spawn(std::string name, bool exclusive, std::chrono::milliseconds start, std::chrono::milliseconds hold) {
    asio::co_spawn(
        io,
        [this, name, exclusive, start, hold]() -> asio::awaitable<void> {
          asio::steady_timer t(io, start);
          co_await t.async_wait(asio::use_awaitable);
          AsyncRwLock::Guard guard;
          if (exclusive) guard = co_await lock.write();
          else guard = co_await lock.read();
          log.push_back("+" + name);
          t.expires_after(hold);
          co_await t.async_wait(asio::use_awaitable);
          log.push_back("-" + name);
        },
        asio::detached);
  }
};

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  Script s;
  s.spawn("r1", false, 0ms, 60ms);
  s.spawn("r2", false, 5ms, 60ms);    // joins r1
  s.spawn("w", true, 10ms, 20ms);     // waits for both readers
  s.spawn("r3", false, 15ms, 10ms);   // arrives after the writer: waits behind it
  s.io.run();
  const std::vector<std::string> expected = {"+r1", "+r2", "-r1", "-r2", "+w", "-w", "+r3", "-r3"};
  EXPECT_EQ(s.log, expected);
}

TEST(AsyncRwLock, WritersExcludeEachOtherInArrivalOrder) {
  Script s;
  s.spawn("w1", true, 0ms, 20ms);
  s.spawn("w2", true, 5ms, 5ms);
  s.spawn("r", false, 6ms, 5ms);
  s.io.run();
  const std::vector<std::string> expected = {"+w1", "-w1", "+w2", "-w2", "+r", "-r"};
  EXPECT_EQ(s.log, expected);
}

TEST(AsyncRwLock, TryWriteOnlyWhenFree) {
  AsyncRwLock lock;
  AsyncRwLock::Guard g;
  ASSERT_TRUE(lock.try_write(g));
  AsyncRwLock::Guard again;
  EXPECT_FALSE(lock.try_write(again));
  g.release();
  EXPECT_TRUE(lock.try_write(again));
}

}  // namespace
}  // namespace pelorn::util
