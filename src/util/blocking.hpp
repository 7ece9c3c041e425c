#pragma once
// Runs a blocking call (file system, name resolution) on the runtime's blocking pool and resumes
// the awaiting coroutine on its own executor with the result, so no I/O thread or connection
// owner ever waits on the disk.
//
// g++ 12 may destroy a temporary inside a co_await expression twice: callers pass a named function
// object (or one that owns nothing), and nothing here builds a temporary that owns anything.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/runtime.hpp"

namespace pelorn::util {

namespace detail {
// co_spawn hands results over through a default-constructed value, which Result has not.
template <class Fn>
asio::awaitable<std::optional<std::invoke_result_t<Fn&>>> call_once(Fn fn) {
  co_return std::optional<std::invoke_result_t<Fn&>>(fn());
}
template <class Fn>
asio::awaitable<void> call_once_void(Fn fn) {
  fn();
  co_return;
}
}  // namespace detail

template <class Fn>
auto run_blocking(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
  using T = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<T>) {
    auto call = detail::call_once_void(std::move(fn));
    auto spawned = asio::co_spawn(runtime().blocking(), std::move(call), asio::use_awaitable);
    co_await std::move(spawned);
  } else {
    auto call = detail::call_once(std::move(fn));
    auto spawned = asio::co_spawn(runtime().blocking(), std::move(call), asio::use_awaitable);
    auto out = co_await std::move(spawned);
    co_return std::move(*out);
  }
}

}  // namespace pelorn::util
