#pragma once
// The setup hook: runs once on the main thread after the window exists, before the page's calls
// are served.
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "bridge/app_handle.hpp"
#include "state/app_state.hpp"
#include "storage/secret_store.hpp"
#include "util/result.hpp"

namespace pelorn::app {

// Sent when a credential store that is there fails its check at start-up, or stops working later
// in the run (none at all is no failure to report); held until the page listens, since the answer
// may come before or after the page subscribes.
inline constexpr std::string_view kKeychainVerificationEvent = "keychain://verification_required";
inline constexpr std::size_t kHeldKeychainEventBytes = 4096;

// Builds the native menu bar, installs it as the application menu and then registers its event
// handler; the shell provides it. Its error ends start-up.
using MenuInstaller = std::function<Result<void>()>;

// Runs a piece of work elsewhere than the calling thread; by default on the credential store's own
// thread (storage/store_thread.hpp). Tests pass their own.
using BackgroundRunner = std::function<void(std::function<void()>)>;

// Begins the check of the credential store, which goes on in the background (a store that fails
// it reaches the page as the event above; a working one has the running version recorded in the
// settings), then installs the menu. The hook never waits for the store: the window is usable at
// once. Only the menu's error is returned; the credential store and the database never fail it.
// `state` and `app` must outlive the background check.
Result<void> setup_app(state::AppState& state, bridge::AppHandle& app, const MenuInstaller& install_menu = {},
                       const BackgroundRunner& run_in_background = {});

// While the answer lives, a store that stops working during the run (a save or a removal found it
// locked, silent or failing) reaches the page as the event above, "Keychain access failed: " and
// the store's words, as a failed check at the start does: its dialog says what the store is now,
// and its Verify writes what was kept meanwhile.
std::unique_ptr<storage::StoreFailureWatch> report_store_failures(bridge::AppHandle& app);

}  // namespace pelorn::app
