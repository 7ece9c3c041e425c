#pragma once
// An in-memory credential store for tests, installed as the process's store in one line:
//
//   void SetUp() override { keyring_ = test::install_fake_credential_store(); }
//
// Installing empties the secret store and makes the next use probe the fake again (a fresh fake
// holds nothing, so the probe creates the store entry and the verification entry, as on a first
// start). The returned keyring is what the fake holds; a test may preload entries, look at what
// was written, or make the store fail. TestAppState installs a fake itself when no test has, so
// tests never reach the desktop's real store.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/credential_store.hpp"
#include "storage/secret_store.hpp"

namespace pelorn::test {

class FakeKeyring {
 public:
  // Every call fails, as when there is no session bus or no Secret Service on it.
  void set_unavailable(bool value) { with_lock([&] { unavailable_ = value; }); }
  // Every call fails, as from a Secret Service that is there and answers each request with an
  // error of its own.
  void set_refusing(bool value) { with_lock([&] { refusing_ = value; }); }
  // Every call fails as from a keyring that is locked.
  void set_locked(bool value) { with_lock([&] { locked_ = value; }); }
  // Every call fails as from a store that let the call limit pass without an answer.
  void set_silent(bool value) { with_lock([&] { silent_ = value; }); }
  // Every call waits until release_calls: a store that takes its time, for as long as a test likes.
  void hold_calls() { with_lock([&] { held_ = true; }); }
  // Only writes wait; reads answer at once.
  void hold_writes() { with_lock([&] { held_writes_ = true; }); }
  void release_calls() {
    with_lock([&] { held_ = held_writes_ = false; });
    released_.notify_all();
  }
  // Every call takes this long before it answers, as a store that is slow but works.
  void set_call_time(std::chrono::milliseconds time) { with_lock([&] { call_time_ = time; }); }
  // How many calls are waiting in hold_calls.
  int held_calls() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Writes fail; reads go on working (a keyring that turned read-only or a refused prompt).
  void set_fail_writes(bool value) { with_lock([&] { fail_writes_ = value; }); }
  // Reading this account fails although the store answers others.
  void set_fail_read(std::string account) { with_lock([&] { fail_read_ = std::move(account); }); }

  void set_entry(std::string_view account, std::string_view secret) {
    with_lock([&] { entries_[std::string(account)] = std::string(secret); });
  }
  void remove_entry(std::string_view account) { with_lock([&] { entries_.erase(std::string(account)); }); }
  std::optional<std::string> entry(std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(account));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // The secret store's own entry, the JSON text of every secret.
  std::optional<std::string> store_entry() const { return entry(storage::kStoreAccount); }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  friend class FakeCredentialStore;
  template <class F>
  void with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    f();
  }

  // Caller holds `lock` on mutex_. The call time passes without the lock, so that calls from
  // several threads take it side by side, as a store's do.
  void wait_while_held(std::unique_lock<std::mutex>& lock, bool write = false) {
    ++waiting_;
    released_.wait(lock, [&] { return !held_ && !(write && held_writes_); });
    --waiting_;
    if (call_time_.count() > 0) {
      const auto time = call_time_;
      lock.unlock();
      std::this_thread::sleep_for(time);
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, std::string> entries_;
  bool unavailable_ = false;
  bool refusing_ = false;
  bool locked_ = false;
  bool silent_ = false;
  bool held_ = false;
  bool held_writes_ = false;
  std::chrono::milliseconds call_time_{0};
  int waiting_ = 0;
  bool fail_writes_ = false;
  std::optional<std::string> fail_read_;
  int writes_ = 0;
  int reads_ = 0;
};

class FakeCredentialStore final : public platform::CredentialStore {
 public:
  explicit FakeCredentialStore(std::shared_ptr<FakeKeyring> keyring) : keyring_(std::move(keyring)) {}

  platform::CredentialResult<std::string> read(std::string_view account) override {
    std::unique_lock lock(keyring_->mutex_);
    keyring_->wait_while_held(lock);
    ++keyring_->reads_;
    if (auto refused = refusal()) return fail(*refused);
    if (keyring_->fail_read_ == account) return fail(failed("reading the credential failed: fake read failure"));
    auto it = keyring_->entries_.find(std::string(account));
    if (it == keyring_->entries_.end())
      return fail(platform::CredentialError{platform::CredentialError::Kind::NoEntry, "no credential"});
    return it->second;
  }
  platform::CredentialResult<void> write(std::string_view account, std::string_view secret) override {
    std::unique_lock lock(keyring_->mutex_);
    keyring_->wait_while_held(lock, /*write=*/true);
    if (auto refused = refusal()) return fail(*refused);
    if (keyring_->fail_writes_) return fail(failed("writing the credential failed: fake write failure"));
    keyring_->entries_[std::string(account)] = std::string(secret);
    ++keyring_->writes_;
    return {};
  }
  platform::CredentialResult<void> remove(std::string_view account) override {
    std::unique_lock lock(keyring_->mutex_);
    keyring_->wait_while_held(lock);
    if (auto refused = refusal()) return fail(*refused);
    keyring_->entries_.erase(std::string(account));
    return {};
  }

 private:
  static platform::CredentialError failed(std::string text) {
    return {platform::CredentialError::Kind::Failed, std::move(text)};
  }
  // Caller holds the keyring's lock.
  std::optional<platform::CredentialError> refusal() const {
    if (keyring_->unavailable_)
      return platform::CredentialError{platform::CredentialError::Kind::NoStore,
                                       "no Secret Service on the session bus"};
    if (keyring_->refusing_) return failed("the store refuses every request");
    if (keyring_->locked_)
      return platform::CredentialError{platform::CredentialError::Kind::Locked, "the default keyring is locked"};
    if (keyring_->silent_)
      return platform::CredentialError{platform::CredentialError::Kind::NoAnswer,
                                       "the credential store did not answer within 5 s"};
    return std::nullopt;
  }

  std::shared_ptr<FakeKeyring> keyring_;
};

namespace detail {
inline std::shared_ptr<FakeKeyring>& current_fake_keyring() {
  static std::shared_ptr<FakeKeyring> keyring;
  return keyring;
}
}  // namespace detail

// Installs a fresh, empty, working fake as the process's credential store; returns its keyring.
inline std::shared_ptr<FakeKeyring> install_fake_credential_store() {
  auto keyring = std::make_shared<FakeKeyring>();
  storage::use_credential_store(std::make_unique<FakeCredentialStore>(keyring));
  detail::current_fake_keyring() = keyring;
  return keyring;
}

// The keyring of the fake installed last, or null when none was.
inline std::shared_ptr<FakeKeyring> installed_fake_keyring() { return detail::current_fake_keyring(); }

}  // namespace pelorn::test
