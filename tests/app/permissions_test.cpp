/*
 * Pins down which built-in plugin commands the page may call, first through the shape of the
 * granted table and then through single decisions. The counts per group have to be updated
 * together with the table.
 */
#include "app/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace pelorn::app {
namespace {

TEST(PagePermissions, TheGrantedTableHoldsDefaultSetsWindowControlsAndEventHolds) {
  auto allowed = allowed_builtin_commands();
  EXPECT_EQ(allowed.size(), 110u);
  EXPECT_TRUE(std::is_sorted(allowed.begin(), allowed.end()));
  // adjacent_find sees only neighbouring duplicates, so this check relies on the order proved just
  // above.
  EXPECT_EQ(std::adjacent_find(allowed.begin(), allowed.end()), allowed.end()) << "no duplicates";
  std::map<std::string, int> per_group;
  for (auto name : allowed) {
    auto bar = name.find('|');
    // Takes the group between "plugin:", 7 characters long, and the bar: in "plugin:window|create"
    // the bar is at 13, so 6 characters give "window".
    ++per_group[std::string(name.substr(7, bar - 7))];
  }
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 7}, {"event", 5}, {"image", 5}, {"menu", 22}, {"path", 8},
                                                    {"resources", 1}, {"tray", 11}, {"webview", 4}, {"window", 47}}));
}

TEST(PagePermissions, Decisions) {
  // Many cases come in near pairs, such as is_enabled allowed and set_enabled refused, so a rule
  // that grants a whole group would fail.
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"plugin:window|start_dragging", true}, {"plugin:window|toggle_maximize", true},
      {"plugin:event|listen", true},          {"plugin:event|unlisten", true},
      {"plugin:event|hold", true},
      {"plugin:window|is_enabled", true},     {"plugin:window|set_enabled", false},
      {"plugin:window|set_size", true},       {"plugin:window|set_min_size", false},
      {"plugin:window|set_max_size", false},  {"plugin:window|set_size_constraints", false},
      {"plugin:webview|webview_size", true},  {"plugin:webview|set_webview_size", false},
      {"plugin:webview|create_webview", false}, {"plugin:window|create", false},
      {"plugin:window|destroy", false},       {"plugin:app|version", true},
      {"plugin:app|app_hide", false},         {"plugin:tray|new", true},
      {"plugin:menu|popup", true},            {"plugin:unknown|thing", false},
      {"plugin:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(builtin_allowed(c.name, true, "main"), c.allowed) << c.name;
  // The same command is allowed in the table above; changing either the last argument or the flag
  // alone is enough to refuse it.
  EXPECT_FALSE(builtin_allowed("plugin:window|start_dragging", true, "settings"));
  EXPECT_FALSE(builtin_allowed("plugin:window|start_dragging", false, "main"));
}

}  // namespace
}  // namespace pelorn::app
