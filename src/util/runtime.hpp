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

namespace detail {
// A result goes back through an optional because co_spawn hands it over through a
// default-constructed value, which Result has not.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> call_for_result(F work) {
  co_return std::optional<std::invoke_result_t<F&>>(work());
}
template <class F>
asio::awaitable<void> call(F work) {
  work();
  co_return;
}
}  // namespace detail

// Runs `work` (a call that blocks: a child program, a connect, the file system) on the blocking
// pool; the awaiting coroutine resumes on its own executor with the result. `work` captures only
// references and plain values: GCC 12 corrupts some closures passed by value into a coroutine
// (one that owned a struct of strings was freed from the wrong address).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F work) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_await asio::co_spawn(runtime().blocking(), detail::call(std::move(work)), asio::use_awaitable);
  } else {
    auto out = co_await asio::co_spawn(runtime().blocking(), detail::call_for_result(std::move(work)),
                                       asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace pelorn::util
