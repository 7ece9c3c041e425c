#pragma once
// An application handle for tests: records what commands emit and the exits they ask for.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/app_handle.hpp"
#include "bridge/events.hpp"

namespace pelorn::test {

class FakeAppHandle : public bridge::AppHandle {
 public:
  Result<void> emit(std::string_view name, std::string payload_json) override {
    if (!bridge::is_valid_event_name(name)) return fail("invalid event name: " + std::string(name));
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::move(payload_json));
    return {};
  }
  Result<void> emit_held(std::string_view name, std::string payload_json, size_t) override {
    return emit(name, std::move(payload_json));
  }
  void drop_held(std::string_view name) override {
    std::lock_guard lock(mu_);
    dropped_.emplace(name);
  }
  bool has_listeners(std::string_view) const override { return true; }
  bool event_backlogged(std::string_view name, size_t max_queued_bytes) const override {
    std::lock_guard lock(mu_);
    return queued_bytes.load() > max_queued_bytes || held_.contains(name);
  }
  bool event_queued(std::string_view) const override { return event_waiting.load(); }
  void request_exit(int code) override {
    std::lock_guard lock(mu_);
    exit_codes_.push_back(code);
  }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // How many events were emitted, without copying them.
  size_t event_count() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // What the handle reports as waiting for the page, for every event: set it to play a page that
  // lags behind.
  std::atomic<size_t> queued_bytes{0};
  // Whether the handle reports an event of any name as not yet taken by the page.
  std::atomic<bool> event_waiting{false};
  // Plays the page's listener of `name` holding its producer back, or letting it go.
  void hold(std::string_view name, bool held) {
    std::lock_guard lock(mu_);
    if (held) held_.emplace(name);
    else held_.erase(std::string(name));
  }

  // Whether what is held for `name` was let go of.
  bool dropped(std::string_view name) const {
    std::lock_guard lock(mu_);
    return dropped_.contains(name);
  }

  std::vector<int> exit_codes() const {
    std::lock_guard lock(mu_);
    return exit_codes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<int> exit_codes_;
  std::set<std::string, std::less<>> held_;
  std::set<std::string, std::less<>> dropped_;
};

}  // namespace pelorn::test
