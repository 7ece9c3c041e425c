#pragma once
// The shared asynchronous runtime: one io_context served by worker threads, created on first use
// and never shut down (its threads end with the process), and a separate pool for blocking work
// (file system, name resolution, HTTP transfers) so it never starves the I/O threads.
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <functional>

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

}  // namespace pelorn::util
