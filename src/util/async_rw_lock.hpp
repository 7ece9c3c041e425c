#pragma once
// A reader-writer lock that a coroutine awaits without blocking its worker thread, for state held
// across long waits (the local engine's start holds its state for writing for minutes while
// readers queue). Waiters are served in arrival order: a reader that arrives while a writer waits
// queues behind it, so writers are never starved; readers that reach the head together share it.
//
//   auto r = co_await lock.read();    // released when `r` goes out of scope
//   auto w = co_await lock.write();
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pelorn::util {

class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), exclusive_(o.exclusive_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
        exclusive_ = o.exclusive_;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock(exclusive_);
    }

   private:
    AsyncRwLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  asio::awaitable<Guard> read();
  asio::awaitable<Guard> write();

  // For code that cannot suspend (destructors, tests): takes the lock only if it is free now.
  bool try_write(Guard& out) {
    std::lock_guard l(mu_);
    if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
    writer_ = true;
    out = Guard(this, true);
    return true;
  }

 private:
  struct Waiter {
    explicit Waiter(bool exclusive) : exclusive(exclusive) {}
    virtual ~Waiter() = default;
    virtual void resume() = 0;
    bool exclusive;
  };
  template <class Handler>
  struct WaiterFor : Waiter {
    WaiterFor(bool exclusive, Handler h) : Waiter(exclusive), handler(std::move(h)) {}
    void resume() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    Handler handler;
  };

  bool free_for(bool exclusive) const { return exclusive ? (!writer_ && readers_ == 0) : !writer_; }

  template <class Token>
  auto async_acquire(bool exclusive, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this, exclusive](auto handler) {
          std::unique_lock l(mu_);
          if (waiters_.empty() && free_for(exclusive)) {
            if (exclusive) writer_ = true;
            else ++readers_;
            l.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          waiters_.push_back(std::make_unique<WaiterFor<decltype(handler)>>(exclusive, std::move(handler)));
        },
        token);
  }

  // Ownership passes straight to the waiters at the head, so a newcomer cannot overtake them.
  void unlock(bool exclusive) {
    std::vector<std::unique_ptr<Waiter>> granted;
    {
      std::lock_guard l(mu_);
      if (exclusive) writer_ = false;
      else --readers_;
      while (!waiters_.empty() && free_for(waiters_.front()->exclusive)) {
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        if (next->exclusive) writer_ = true;
        else ++readers_;
        granted.push_back(std::move(next));
        if (writer_) break;
      }
    }
    for (auto& w : granted) w->resume();
  }

  std::mutex mu_;
  bool writer_ = false;
  int readers_ = 0;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

inline asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::read() {
  co_await async_acquire(false, asio::use_awaitable);
  co_return Guard(this, false);
}

inline asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::write() {
  co_await async_acquire(true, asio::use_awaitable);
  co_return Guard(this, true);
}

// A value reached only through an AsyncRwLock.
template <class T>
class AsyncShared {
 public:
  template <class V>
  class Access {
   public:
    Access(AsyncRwLock::Guard guard, V& value) : guard_(std::move(guard)), value_(&value) {}
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }

   private:
    AsyncRwLock::Guard guard_;
    V* value_;
  };
  using ReadAccess = Access<const T>;
  using WriteAccess = Access<T>;

  asio::awaitable<ReadAccess> read() { co_return ReadAccess(co_await lock_.read(), value_); }
  asio::awaitable<WriteAccess> write() { co_return WriteAccess(co_await lock_.write(), value_); }

  // The value without the lock: only for the owner's destruction and for tests that run alone.
  T& unguarded() { return value_; }

 private:
  AsyncRwLock lock_;
  T value_{};
};

}  // namespace pelorn::util
