#pragma once
// The setup hook: runs once on the main thread after the window exists, before the page's calls
// are served.
#include <cstddef>
#include <functional>
#include <string_view>

#include "bridge/app_handle.hpp"
#include "state/app_state.hpp"
#include "util/result.hpp"

namespace pelorn::app {

// Sent when the credential store fails its check at start-up; held until the page listens, since
// the page subscribes only after this hook has returned.
inline constexpr std::string_view kKeychainVerificationEvent = "keychain://verification_required";
inline constexpr std::size_t kHeldKeychainEventBytes = 4096;

// Builds the native menu bar, installs it as the application menu and then registers its event
// handler; the shell provides it. Its error ends start-up.
using MenuInstaller = std::function<Result<void>()>;

// Checks the credential store (a failure reaches the page as the event above; otherwise the
// running version is recorded in the settings), then installs the menu, in either case. Only the
// menu's error is returned; the credential store and the database never fail the hook.
Result<void> setup_app(state::AppState& state, bridge::AppHandle& app, const MenuInstaller& install_menu = {});

}  // namespace pelorn::app
