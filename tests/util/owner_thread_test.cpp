// A thread of its own serves its strand for as long as any copy of the strand exists, also after
// whoever started it is gone, and ends, with everything it opened, once the last copy is gone. Work
// given a thread of its own is waited for up to its deadline, and runs on to its end after it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "util/own_thread.hpp"
#include "util/runtime.hpp"

namespace pelorn::util {
namespace {

using namespace std::chrono_literals;

int threads_named(const std::string& wanted) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == wanted) ++n;
  }
  return n;
}

size_t open_descriptor_count() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

TEST(OwnerThread, ServesItsStrandUntilTheLastCopyIsGone) {
  const size_t descriptors_before = open_descriptor_count();
  std::optional<asio::any_io_executor> kept;
  std::optional<asio::steady_timer> timer;
  {
    OwnerStrand strand = start_owner_thread("pelorn-owner-t");
    kept.emplace(strand);
    timer.emplace(strand, std::chrono::steady_clock::now() + 50ms);
  }
  ASSERT_EQ(threads_named("pelorn-owner-t"), 1);

  // A wait and a post through copies made from the strand still run on its thread.
  std::promise<void> fired;
  timer->async_wait([&](asio::error_code) { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(2s), std::future_status::ready);
  std::promise<std::string> ran;
  asio::post(*kept, [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    ran.set_value(name);
  });
  auto where = ran.get_future();
  ASSERT_EQ(where.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(where.get(), "pelorn-owner-t");

  timer.reset();
  EXPECT_EQ(threads_named("pelorn-owner-t"), 1) << "one copy is left";
  kept.reset();
  EXPECT_TRUE(eventually([] { return threads_named("pelorn-owner-t") == 0; }));
  EXPECT_TRUE(eventually([&] { return open_descriptor_count() == descriptors_before; }))
      << open_descriptor_count() << " open, " << descriptors_before << " before";
}

TEST(ThreadOfItsOwn, AnswersByItsDeadlineWhileTheWorkRunsOn) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* label;
    std::chrono::milliseconds work, wait;
    std::optional<int> answer;
  };
  const Case cases[] = {
      {"done in time", 0ms, 2s, 42},
      {"still working at the deadline", 800ms, 100ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const auto asked = Clock::now();
    auto answer = asio::co_spawn(runtime().io(),
                                 on_thread_of_its_own(
                                     "pelorn-own-t",
                                     [work = c.work, finished] {
                                       std::this_thread::sleep_for(work);
                                       *finished = true;
                                       return 42;
                                     },
                                     asked + c.wait),
                                 asio::use_future);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.answer);
    EXPECT_LT(Clock::now() - asked, c.answer ? c.wait : c.work) << "answered once done, or at the deadline";
    EXPECT_EQ(*finished, c.answer.has_value()) << "the work goes on past the deadline";
    EXPECT_TRUE(eventually([&] { return *finished && threads_named("pelorn-own-t") == 0; }))
        << "and its thread ends with it";
  }
}

}  // namespace
}  // namespace pelorn::util
