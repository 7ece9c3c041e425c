/*
 * Builds the native menu bar and turns the activation of the application's own items into page
 * events. Both directions read kPageMenuItems: page_item takes the shown item from a row, and
 * menu_event_for later finds the same row by its id.
 */
#include "app/menu.hpp"

#include <cstdlib>

#include "app/identity.hpp"

namespace pelorn::app {
namespace {

using platform::PredefinedItem;
using platform::Separator;

// An id in menu_bar that the table lacks ends the process while the bar is being built, so rename
// ids in both places. The reference stays valid because the table has static storage.
const platform::CustomItem& page_item(std::string_view id) {
  for (const auto& entry : kPageMenuItems)
    if (entry.item.id == id) return entry.item;
  // Only called with ids of the table above.
  std::abort();
}

}  // namespace

platform::MenuBar menu_bar() {
  return {{
      {kProductName,
       {PredefinedItem::About, Separator{}, page_item("settings"), Separator{}, PredefinedItem::Quit}},
      {"File", {page_item("new_connection"), page_item("new_group"), Separator{}, PredefinedItem::CloseWindow}},
      {"Edit",
       {PredefinedItem::Undo, PredefinedItem::Redo, Separator{}, PredefinedItem::Cut, PredefinedItem::Copy,
        PredefinedItem::Paste, PredefinedItem::SelectAll}},
      {"View", {page_item("toggle_sidebar"), page_item("toggle_ai"), page_item("toggle_sftp")}},
      {"Window", {PredefinedItem::Minimize, PredefinedItem::Maximize, Separator{}, PredefinedItem::Fullscreen}},
      {"Help", {page_item("check_update"), Separator{}, page_item("privacy_policy")}},
  }};
}

std::optional<std::string_view> menu_event_for(std::string_view id) {
  for (const auto& entry : kPageMenuItems)
    if (entry.item.id == id) return entry.event;
  return std::nullopt;
}

void on_menu_event(bridge::AppHandle& app, std::string_view id) {
  if (auto event = menu_event_for(id)) (void)app.emit(*event, "null");
}

Result<void> install_menu(platform::MenuHost& host, bridge::AppHandle& app) {
  PELORN_TRY(host.set_menu(menu_bar()));
  // The handler keeps a reference to `app`, which must outlive the host's use of it.
  host.add_menu_handler([&app](std::string_view id) { on_menu_event(app, id); });
  return {};
}

}  // namespace pelorn::app
