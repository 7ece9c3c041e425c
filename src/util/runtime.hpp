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
// co_spawn hands results over through a default-constructed value, which Result has not.
template <class Fn>
asio::awaitable<std::optional<std::invoke_result_t<Fn&>>> run_here(Fn fn) {
  co_return fn();
}
template <class Fn>
asio::awaitable<void> run_here_void(Fn fn) {
  fn();
  co_return;
}
}  // namespace detail

// Runs `fn` (file-system calls and the like) on the blocking pool and answers its result to the
// awaiting task, which resumes on its own executor: no I/O thread or connection owner waits on
// the disk.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> on_blocking_pool(Fn fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
    co_await asio::co_spawn(runtime().blocking(), detail::run_here_void(std::move(fn)), asio::use_awaitable);
  } else {
    auto out = co_await asio::co_spawn(runtime().blocking(), detail::run_here(std::move(fn)), asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace pelorn::util
