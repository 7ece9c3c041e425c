#pragma once
// The application's native menu bar and the events its own items send to the page.
#include <array>
#include <optional>
#include <string_view>

#include "bridge/app_handle.hpp"
#include "platform/menu.hpp"
#include "util/result.hpp"

namespace pelorn::app {

// An item that stands for an action of the page, and the event that tells the page about it.
// Event names are written out rather than derived from ids, so no id outside this table can
// ever produce an event.
struct PageMenuItem {
  platform::CustomItem item;
  std::string_view event;
};

inline constexpr std::array<PageMenuItem, 8> kPageMenuItems{{
    {{"settings", "Settings...", "CmdOrCtrl+,"}, "menu://settings"},
    {{"new_connection", "New Connection", "CmdOrCtrl+N"}, "menu://new-connection"},
    {{"new_group", "New Group", ""}, "menu://new-group"},
    {{"toggle_sidebar", "Sidebar", "CmdOrCtrl+\\"}, "menu://toggle-sidebar"},
    {{"toggle_ai", "AI Panel", "CmdOrCtrl+Shift+I"}, "menu://toggle-ai"},
    {{"toggle_sftp", "SFTP Panel", "CmdOrCtrl+Shift+S"}, "menu://toggle-sftp"},
    {{"check_update", "Check for Updates...", ""}, "menu://check-update"},
    {{"privacy_policy", "Privacy Policy", ""}, "menu://privacy-policy"},
}};

// The six submenus in order. Kinds that only exist on macOS (services, hide, hide others, show
// all) are left out together with the separators that set them apart.
platform::MenuBar menu_bar();

// The event for an activated item's id; nothing for any other id (exact, case-sensitive).
std::optional<std::string_view> menu_event_for(std::string_view id);

// Sends the item's event with a null payload; other ids do nothing. A refused event is dropped:
// the next activation is handled as usual.
void on_menu_event(bridge::AppHandle& app, std::string_view id);

// Shows the bar and then routes activations to on_menu_event. The handler is added only once the
// bar is in place, and the bar's error is returned unchanged.
Result<void> install_menu(platform::MenuHost& host, bridge::AppHandle& app);

}  // namespace pelorn::app
