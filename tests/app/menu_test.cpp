/*
 * Checks the native menu from its description to the events it sends. The bar is flattened to one
 * text line per submenu and compared whole, so order, labels and shortcuts are all covered. Item
 * ids are then passed to on_menu_event with a fake app handle that records what is emitted. The
 * last tests install the menu on a recording host, where the bar must be shown before the handler
 * is added, and a refused bar must leave no handler behind.
 */
#include "app/menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_app_handle.hpp"

namespace pelorn::app {
namespace {

using platform::CustomItem;
using platform::PredefinedItem;

std::string describe(PredefinedItem kind) {
  switch (kind) {
    case PredefinedItem::About: return "About";
    case PredefinedItem::Quit: return "Quit";
    case PredefinedItem::CloseWindow: return "Close Window";
    case PredefinedItem::Undo: return "Undo";
    case PredefinedItem::Redo: return "Redo";
    case PredefinedItem::Cut: return "Cut";
    case PredefinedItem::Copy: return "Copy";
    case PredefinedItem::Paste: return "Paste";
    case PredefinedItem::SelectAll: return "Select All";
    case PredefinedItem::Minimize: return "Minimize";
    case PredefinedItem::Maximize: return "Maximize";
    case PredefinedItem::Fullscreen: return "Fullscreen";
  }
  // A kind without a case above comes out as "?" and so shows up as a mismatch in the expected
  // lines.
  return "?";
}

// One line per submenu: "Title: entry; entry", custom items as "id 'label' [accelerator]".
std::vector<std::string> describe(const platform::MenuBar& bar) {
  std::vector<std::string> lines;
  for (const auto& submenu : bar.submenus) {
    std::string line = std::string(submenu.title) + ":";
    // The first entry follows a space and later ones "; ", as in "Edit: Undo; Redo". A submenu
    // without entries ends at its colon.
    const char* sep = " ";
    for (const auto& entry : submenu.entries) {
      line += sep;
      sep = "; ";
      if (std::holds_alternative<platform::Separator>(entry)) {
        line += "-";
      } else if (const auto* kind = std::get_if<PredefinedItem>(&entry)) {
        line += describe(*kind);
      } else {
        // std::get throws if the entry holds anything but a CustomItem, so a further kind of entry
        // needs its own branch above.
        const auto& item = std::get<CustomItem>(entry);
        line += std::string(item.id) + " '" + std::string(item.label) + "'";
        if (!item.accelerator.empty()) line += " [" + std::string(item.accelerator) + "]";
      }
    }
    lines.push_back(line);
  }
  return lines;
}

TEST(NativeMenu, BarHasSixSubmenusWithTheirItemsInOrder) {
  // Six strings, one per submenu: the two adjacent literals of the View line join into one.
  const std::vector<std::string> expected = {
      "Pelorn: About; -; settings 'Settings...' [CmdOrCtrl+,]; -; Quit",
      "File: new_connection 'New Connection' [CmdOrCtrl+N]; new_group 'New Group'; -; Close Window",
      "Edit: Undo; Redo; -; Cut; Copy; Paste; Select All",
      "View: toggle_sidebar 'Sidebar' [CmdOrCtrl+\\]; toggle_ai 'AI Panel' [CmdOrCtrl+Shift+I]; "
      "toggle_sftp 'SFTP Panel' [CmdOrCtrl+Shift+S]",
      "Window: Minimize; Maximize; -; Fullscreen",
      "Help: check_update 'Check for Updates...'; -; privacy_policy 'Privacy Policy'",
  };
  EXPECT_EQ(describe(menu_bar()), expected);
}

TEST(NativeMenu, EachItemSendsItsOwnEventOnceWithNullPayload) {
  const std::pair<const char*, const char*> cases[] = {
      {"settings", "menu://settings"},
      {"new_connection", "menu://new-connection"},
      {"new_group", "menu://new-group"},
      {"toggle_sidebar", "menu://toggle-sidebar"},
      {"toggle_ai", "menu://toggle-ai"},
      {"toggle_sftp", "menu://toggle-sftp"},
      {"check_update", "menu://check-update"},
      {"privacy_policy", "menu://privacy-policy"},
  };
  for (const auto& [id, event] : cases) {
    SCOPED_TRACE(id);
    // A fresh handle for each id, so the comparison also proves that exactly one event was sent.
    test::FakeAppHandle app;
    on_menu_event(app, id);
    const std::vector<std::pair<std::string, std::string>> expected = {{event, "null"}};
    EXPECT_EQ(app.events(), expected);
  }
}

TEST(NativeMenu, OtherIdsSendNothing) {
  // Near misses of real ids, and what predefined items or a stray activation could carry.
  const char* ids[] = {"Settings", "new-connection", "toggle_sidebar ", "menu://settings", "", "about", "42"};
  test::FakeAppHandle app;
  for (const char* id : ids) on_menu_event(app, id);
  EXPECT_TRUE(app.events().empty());
}

// Stands in for the platform's menu: it notes the order of the calls and keeps the handler, so a
// test can activate items itself. With `refuse` set, set_menu fails, but only after its step is
// recorded.
class RecordingMenuHost : public platform::MenuHost {
 public:
  Result<void> set_menu(const platform::MenuBar& bar) override {
    steps.push_back("set_menu");
    submenus = bar.submenus.size();
    if (refuse) return fail("menu bar cannot be shown");
    return {};
  }
  void add_menu_handler(platform::MenuHandler h) override {
    steps.push_back("add_menu_handler");
    handler = std::move(h);
  }

  bool refuse = false;
  size_t submenus = 0;
  std::vector<std::string> steps;
  platform::MenuHandler handler;
};

TEST(NativeMenu, InstallShowsTheBarThenRoutesActivationsToEvents) {
  RecordingMenuHost host;
  test::FakeAppHandle app;
  ASSERT_TRUE(install_menu(host, app));
  EXPECT_EQ(host.steps, (std::vector<std::string>{"set_menu", "add_menu_handler"}));
  EXPECT_EQ(host.submenus, 6u);

  host.handler("toggle_sidebar");
  // Differs from a real id only in case, so it must add no second event to the one above.
  host.handler("Toggle_Sidebar");
  const std::vector<std::pair<std::string, std::string>> expected = {{"menu://toggle-sidebar", "null"}};
  EXPECT_EQ(app.events(), expected);
}

TEST(NativeMenu, BarThatCannotBeShownFailsTheInstallWithoutAHandler) {
  RecordingMenuHost host;
  host.refuse = true;
  test::FakeAppHandle app;
  auto installed = install_menu(host, app);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "menu bar cannot be shown");
  // The handler step is missing: install_menu stopped at the failed set_menu and passed its error
  // on.
  EXPECT_EQ(host.steps, std::vector<std::string>{"set_menu"});
}

}  // namespace
}  // namespace pelorn::app
