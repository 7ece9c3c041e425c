#include "app/setup.hpp"

#include "app/identity.hpp"
#include "bridge/json_writer.hpp"
#include "storage/keychain_check.hpp"
#include "storage/settings.hpp"
#include "util/time.hpp"

namespace pelorn::app {

namespace {

constexpr const char* kAppVersionKey = "app_version";

void check_credential_store(state::AppState& state, bridge::AppHandle& app) {
  auto verified = storage::verify_keychain(state);
  if (!verified) {
    // With no store at all there is nothing to verify and no password that changed: the security
    // card and each save that gives a secret say what that means. Only a store that is there and
    // fails (locked, refusing, its entry unreadable) asks the user.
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

}  // namespace

Result<void> setup_app(state::AppState& state, bridge::AppHandle& app, const MenuInstaller& install_menu) {
  check_credential_store(state, app);
  if (install_menu) PELORN_TRY(install_menu());
  return {};
}

}  // namespace pelorn::app
