#include "app/setup.hpp"

#include <asio/post.hpp>

#include "app/identity.hpp"
#include "bridge/json_writer.hpp"
#include "storage/keychain_check.hpp"
#include "storage/settings.hpp"
#include "storage/store_thread.hpp"
#include "util/time.hpp"

namespace pelorn::app {

namespace {

constexpr const char* kAppVersionKey = "app_version";

// What the start's check found, told where it belongs.
void report_check(state::AppState& state, bridge::AppHandle& app,
                  const Result<bool, storage::VerificationFailure>& verified) {
  if (!verified) {
    // With no store at all there is nothing to verify and no password that changed: the security
    // card and each save that gives a secret say what that means. Only a store that is there and
    // fails (locked, silent, refusing) asks the user.
    if (verified.error().no_store()) return;
    // Dropped if the emitter refuses it: start-up goes on either way.
    (void)app.emit_held(kKeychainVerificationEvent,
                        bridge::to_json_text("Keychain access failed: " + verified.error().text()),
                        kHeldKeychainEventBytes);
    return;
  }
  // A missing verification entry (false) counts as a working store here.
  const std::string now = util::now_text();
  auto lock = state.lock_db();
  (void)storage::settings_replace(lock.db(), kAppVersionKey, kVersion, now);
}

void check_credential_store(state::AppState& state, bridge::AppHandle& app, const BackgroundRunner& run) {
  // Marked before the page can call: a command that needs the store waits for this check rather
  // than starting one of its own on the main thread.
  storage::begin_store_check();
  auto check = [&state, &app] { report_check(state, app, storage::check_keychain_at_start(state)); };
  if (run)
    run(std::move(check));
  else
    asio::post(storage::store_thread(), std::move(check));
}

}  // namespace

std::unique_ptr<storage::StoreFailureWatch> report_store_failures(bridge::AppHandle& app) {
  return std::make_unique<storage::StoreFailureWatch>([&app](const storage::StoreStatus& status) {
    // As at the start: with no store at all there is nothing to verify.
    if (status.state == storage::StoreState::None) return;
    const storage::KeychainError cause{storage::KeychainError::Kind::OperationFailed, status.detail};
    (void)app.emit_held(kKeychainVerificationEvent, bridge::to_json_text("Keychain access failed: " + cause.text()),
                        kHeldKeychainEventBytes);
  });
}

Result<void> setup_app(state::AppState& state, bridge::AppHandle& app, const MenuInstaller& install_menu,
                       const BackgroundRunner& run_in_background) {
  check_credential_store(state, app, run_in_background);
  if (install_menu) PELORN_TRY(install_menu());
  return {};
}

}  // namespace pelorn::app
