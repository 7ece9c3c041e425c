#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "state/app_state.hpp"
#include "storage/secret_store.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace pelorn::app {
namespace {

// Records which events were sent to be held for a late listener.
class RecordingHandle : public test::FakeAppHandle {
 public:
  Result<void> emit_held(std::string_view name, std::string payload_json, size_t max_bytes) override {
    held.emplace_back(name);
    return test::FakeAppHandle::emit_held(name, std::move(payload_json), max_bytes);
  }
  std::vector<std::string> held;
};

class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override { keyring_ = test::install_fake_credential_store(); }

  // One start of the program on the same data folder: state, then the hook.
  Result<void> start(const MenuInstaller& menu = {}) {
    storage::use_credential_store(std::make_unique<test::FakeCredentialStore>(keyring_));
    auto state = state::init_app_state(dir_.path());
    EXPECT_TRUE(state.ok());
    state_ = std::move(state).value();
    handle_ = std::make_unique<RecordingHandle>();
    int installs = 0;
    // The check of the store runs here, to its end, before the hook goes on.
    auto result = setup_app(
        *state_, *handle_,
        [&]() -> Result<void> {
          ++installs;
          return menu ? menu() : Result<void>();
        },
        [](std::function<void()> check) { check(); });
    EXPECT_EQ(installs, 1);  // the menu is built whatever the credential store did
    return result;
  }

  // The app_version rows as "value @ updated_at".
  std::vector<std::string> version_rows() {
    auto lock = state_->lock_db();
    auto rows = lock.db().query_all("SELECT value, updated_at FROM settings WHERE key = 'app_version'", {},
                                    [](const storage::Row& r) { return r.text(0) + " @ " + r.text(1); });
    return rows ? *rows : std::vector<std::string>{rows.error().text()};
  }

  test::TempDir dir_;
  std::shared_ptr<test::FakeKeyring> keyring_;
  std::unique_ptr<state::AppState> state_;
  std::unique_ptr<RecordingHandle> handle_;
};

TEST_F(SetupHook, OnlyAStoreThatFailsItsCheckAsksThePageToVerify) {
  using Event = std::pair<std::string, std::string>;
  struct Case {
    const char* label;
    void (*set_up)(test::FakeKeyring&);
    std::vector<Event> events;
  };
  const Case kCases[] = {
      // Nothing to verify: the security card and the saves say that secrets last for the run.
      {"no store at all", [](test::FakeKeyring& k) { k.set_unavailable(true); }, {}},
      {"a store that refuses", [](test::FakeKeyring& k) { k.set_refusing(true); },
       {{"keychain://verification_required",
         "\"Keychain access failed: Keychain verification failed: keychain operation failed: the store refuses "
         "every request\""}}},
      {"a locked store", [](test::FakeKeyring& k) { k.set_locked(true); },
       {{"keychain://verification_required",
         "\"Keychain access failed: Keychain verification failed: keychain operation failed: the default keyring "
         "is locked\""}}},
      {"a verification entry that cannot be read",
       [](test::FakeKeyring& k) { k.set_fail_read(std::string(storage::kVerificationAccount)); },
       {{"keychain://verification_required",
         "\"Keychain access failed: Keychain verification failed: keychain operation failed: reading the "
         "credential failed: fake read failure\""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    keyring_ = test::install_fake_credential_store();
    c.set_up(*keyring_);
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(handle_->events(), c.events);
    EXPECT_EQ(handle_->held.size(), c.events.size());  // held until the page listens
    EXPECT_TRUE(version_rows().empty());
  }
}

TEST_F(SetupHook, EachStartWithAStoreRecordsTheVersionInOneRow) {
  ASSERT_TRUE(start().ok());
  auto first = version_rows();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].substr(0, 8), "0.4.1 @ ");
  EXPECT_TRUE(handle_->events().empty());

  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(start().ok());
  auto second = version_rows();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].substr(0, 8), "0.4.1 @ ");
  EXPECT_NE(second[0], first[0]);

  // A missing verification entry still counts as a working store.
  keyring_->remove_entry(storage::kVerificationAccount);
  {
    auto lock = state_->lock_db();
    ASSERT_TRUE(lock.db().execute("UPDATE settings SET value = 'old' WHERE key = 'app_version'").ok());
  }
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(handle_->events().empty());
  EXPECT_EQ(version_rows().at(0).substr(0, 8), "0.4.1 @ ");
}

// The window's thread never waits on the store: the hook returns, with the menu installed, while
// the store has not answered, and the page hears of a failing store once it has.
TEST_F(SetupHook, TheHookDoesNotWaitForTheStore) {
  using namespace std::chrono_literals;
  keyring_->set_locked(true);
  keyring_->hold_calls();
  std::thread checking;
  // Bounded: a start that waits on the store fails here instead of hanging until it answers.
  auto started = std::async(std::launch::async, [&] {
    storage::use_credential_store(std::make_unique<test::FakeCredentialStore>(keyring_));
    auto state = state::init_app_state(dir_.path());
    EXPECT_TRUE(state.ok());
    state_ = std::move(state).value();
    handle_ = std::make_unique<RecordingHandle>();
    return setup_app(*state_, *handle_, [] { return Result<void>(); },
                     [&](std::function<void()> check) { checking = std::thread(std::move(check)); });
  });
  const auto ready = started.wait_for(5s);
  for (int i = 0; i < 500 && keyring_->held_calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  const bool store_asked = keyring_->held_calls() > 0;
  const bool event_before_answer = handle_ && !handle_->events().empty();
  keyring_->release_calls();
  ASSERT_EQ(ready, std::future_status::ready) << "the start waited for the credential store";
  EXPECT_TRUE(started.get().ok());
  EXPECT_TRUE(store_asked);
  EXPECT_FALSE(event_before_answer);

  checking.join();
  ASSERT_EQ(handle_->events().size(), 1u);
  EXPECT_EQ(handle_->events()[0].first, "keychain://verification_required");
  EXPECT_EQ(handle_->held, std::vector<std::string>{"keychain://verification_required"});
}

// A store that worked at the start and stops during the run asks the page to verify as a failed
// start does, once, in the store's own words; none at all asks nothing, as at the start.
TEST_F(SetupHook, AStoreThatStopsWorkingDuringTheRunAsksThePageToVerify) {
  struct Case {
    const char* label;
    void (*break_store)(test::FakeKeyring&);
    std::vector<std::string> payloads;
  };
  const Case kCases[] = {
      {"locked", [](test::FakeKeyring& k) { k.set_locked(true); },
       {"\"Keychain access failed: keychain operation failed: the default keyring is locked\""}},
      {"writes refused", [](test::FakeKeyring& k) { k.set_fail_writes(true); },
       {"\"Keychain access failed: keychain operation failed: writing the credential failed: fake write failure\""}},
      {"gone", [](test::FakeKeyring& k) { k.set_unavailable(true); }, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    keyring_ = test::install_fake_credential_store();
    ASSERT_TRUE(start().ok());
    const auto watch = report_store_failures(*handle_);
    c.break_store(*keyring_);
    (void)storage::secret_set("a", "1");
    (void)storage::secret_set("b", "2");
    std::vector<std::string> payloads;
    for (const auto& [name, payload] : handle_->events()) {
      EXPECT_EQ(name, "keychain://verification_required");
      payloads.push_back(payload);
    }
    EXPECT_EQ(payloads, c.payloads);
    EXPECT_EQ(handle_->held.size(), c.payloads.size());
  }
}

TEST_F(SetupHook, OnlyAMenuFailureFailsTheHook) {
  keyring_->set_refusing(true);
  auto result = start([]() -> Result<void> { return fail("menu bar cannot be built"); });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "menu bar cannot be built");
  EXPECT_EQ(handle_->events().size(), 1u);  // sent before the menu, and not taken back
}

}  // namespace
}  // namespace pelorn::app
