#pragma once
// The shared asynchronous runtime: one io_context served by worker threads, created on first use
// and never shut down (its threads end with the process), and a separate pool for blocking work
// (file system, name resolution, HTTP transfers) so it never starves the I/O threads.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace pelorn::util {

class Runtime {
 public:
  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }

 private:
  friend Runtime& runtime();
  Runtime();
  asio::io_context io_;
  asio::thread_pool blocking_;
};

Runtime& runtime();

// Runs `work` (blocking file-system calls, say) on the blocking pool and resumes the caller with
// its result, so no I/O thread waits on the disk meanwhile. Pass a named function object, never a
// lambda written inside the co_await: GCC 12 destroys temporaries of a co_await expression twice.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(Work work) {
  // Carried in an optional: the spawn's completion needs a default-constructible value, which a
  // Result is not. The task is named for the same reason as the caller's work.
  using Value = std::invoke_result_t<Work&>;
  auto task = [work = std::move(work)]() mutable -> asio::awaitable<std::optional<Value>> { co_return work(); };
  auto spawned = asio::co_spawn(runtime().blocking(), std::move(task), asio::use_awaitable);
  std::optional<Value> done = co_await std::move(spawned);
  co_return std::move(*done);
}

}  // namespace pelorn::util
