#pragma once
// The shared asynchronous runtime: one io_context served by worker threads, created on first use
// and never shut down (its threads end with the process), and a separate pool for blocking work
// (file system, name resolution, HTTP transfers) so it never starves the I/O threads. Besides it,
// threads of their own for work that must not share a thread (an SSH connection's, the credential
// store's), and for work that computes as long as its input asks (util/own_thread.hpp).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <thread>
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

// An executor of an io_context that counts as the context's work for as long as it exists.
using TrackedExecutor = decltype(asio::prefer(std::declval<asio::io_context&>().get_executor(),
                                              asio::execution::outstanding_work.tracked));
// A strand on a thread of its own (see start_owner_thread).
using OwnerStrand = asio::strand<TrackedExecutor>;

// Starts a thread named `name` that serves an io_context of its own, and answers a strand on it.
// Every copy of that strand, and of any executor made from it (held by a timer, a socket, a
// coroutine spawned there, a handler waiting to run), counts as the context's work: the thread's
// run() returns only once the last of them is gone, and only then does the thread destroy the
// context. So whatever can still resume on the strand finds its thread running, and nothing of
// the context is touched after it is gone.
OwnerStrand start_owner_thread(const char* name);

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
void name_and_detach(std::thread& thread, const char* name);
}  // namespace detail

// Starts a thread named `name` that runs `body` and ends with it; nobody waits for that end.
template <class Body>
void start_thread(const char* name, Body body) {
  std::thread thread(std::move(body));
  detail::name_and_detach(thread, name);
}

// Runs `fn` on `executor` (a pool, or a strand of a thread of its own) and answers its result to
// the awaiting task, which resumes on its own executor.
template <class Executor, class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> on_executor(Executor executor, Fn fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
    co_await asio::co_spawn(executor, detail::run_here_void(std::move(fn)), asio::use_awaitable);
  } else {
    auto out = co_await asio::co_spawn(executor, detail::run_here(std::move(fn)), asio::use_awaitable);
    co_return std::move(*out);
  }
}

// Runs `fn` (file-system calls and the like) on the blocking pool: no I/O thread or connection
// owner waits on the disk.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> on_blocking_pool(Fn fn) {
  return on_executor(runtime().blocking().get_executor(), std::move(fn));
}

}  // namespace pelorn::util
