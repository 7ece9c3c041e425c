#pragma once
// A wake-up for one coroutine on a strand: raise() from any code on the same strand; wait()
// returns at once when raised since the last wait, else when raised next.
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace pelorn::sftp {

class Signal {
 public:
  template <class Executor>
  explicit Signal(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

  void raise() {
    raised_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    if (!raised_) {
      asio::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    raised_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool raised_ = false;
};

}  // namespace pelorn::sftp
