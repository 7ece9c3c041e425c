#pragma once
// What a native menu bar is, as the shell sees it: submenus of items that are either the
// application's own (an id the handler receives on activation), a kind the shell carries out
// itself, or a separator. Which menu the application has lives in app/menu.hpp.
#include <functional>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace pelorn::platform {

// Kinds the shell implements on its own; activating one never reaches the menu handler.
enum class PredefinedItem {
  About,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  Maximize,
  Fullscreen,
};

struct CustomItem {
  std::string_view id;
  std::string_view label;
  // "CmdOrCtrl+Shift+I" style; empty for none. A text the shell cannot read leaves the item
  // without an accelerator rather than failing the menu.
  std::string_view accelerator;
};

struct Separator {};

using MenuEntry = std::variant<CustomItem, PredefinedItem, Separator>;

struct Submenu {
  std::string_view title;
  std::vector<MenuEntry> entries;
};

struct MenuBar {
  std::vector<Submenu> submenus;
};

// Receives the id of an activated custom item, on the main thread.
using MenuHandler = std::function<void(std::string_view id)>;

class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // Builds the bar and shows it in the window; main thread only.
  virtual Result<void> set_menu(const MenuBar& bar) = 0;
  // Adds a handler for every later activation of a custom item.
  virtual void add_menu_handler(MenuHandler handler) = 0;
};

}  // namespace pelorn::platform
