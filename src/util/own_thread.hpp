#pragma once
// Work that computes for as long as its input asks (decoding a key whose passphrase protection
// names its own cost) runs on a thread of its own: on the blocking pool it would hold a thread,
// and the tasks queued behind it, for as long as it takes.
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/runtime.hpp"

namespace pelorn::util {

// Runs `fn` on a thread started for it alone (named `name`) and answers its result, or nothing
// once `deadline` has passed first: the awaiting task then resumes while `fn` runs on to its end
// by itself, so `fn` owns whatever it uses.
template <class Fn>
asio::awaitable<std::optional<std::invoke_result_t<Fn&>>> on_thread_of_its_own(
    const char* name, Fn fn, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  using Out = std::invoke_result_t<Fn&>;
  // Room for the one result, so that the thread never waits for a task that stopped waiting.
  using Handover = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<Out>)>;
  constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  const auto executor = co_await asio::this_coro::executor;
  auto handover = std::make_shared<Handover>(executor, 1);
  start_thread(name, [fn = std::move(fn), handover]() mutable {
    handover->try_send(asio::error_code(), std::make_shared<Out>(fn()));
  });
  asio::steady_timer timer(executor, deadline);
  auto first = co_await (handover->async_receive(as_tuple) || timer.async_wait(as_tuple));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(*std::get<1>(std::get<0>(first)));
}

}  // namespace pelorn::util
