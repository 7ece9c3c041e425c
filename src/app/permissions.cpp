/*
 * Decides whether a built-in command may be called, by origin, window label and a fixed list of
 * names. The list is written by group, sorted while compiling, and then shared by both public
 * functions: one hands it out whole, the other searches it.
 */
#include "app/permissions.hpp"

#include <algorithm>
#include <array>

namespace pelorn::app {
namespace {

// Compared with the caller's window label. The window gets its label from kMainWindowLabel in
// app/identity.hpp, so the two texts must change together; otherwise the page is refused every
// built-in command.
constexpr std::string_view kPageWindow = "main";

// The default sets of the nine groups (88 commands), then the window controls granted one by one
// (21), and our own flow control of events (1). The page itself calls only event
// listen/unlisten/hold and window start_dragging/toggle_maximize.
constexpr auto kAllowed = [] {
  // The size is 88 + 21 + 1 = 110 and must follow each added or removed name. One name too many
  // does not compile, but one too few does: the unused slot becomes an empty name, which sorts
  // first and would count as allowed.
  std::array<std::string_view, 110> a = {
      // app (default set)
      "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
      "plugin:app|remove_listener", "plugin:app|shell_version", "plugin:app|version",
      // event
      "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      // image
      "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
      "plugin:image|size",
      // menu
      "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
      "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
      "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
      "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
      // path
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
      "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
      // resources
      "plugin:resources|close",
      // tray
      "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
      "plugin:tray|set_visible",
      // webview
      "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position", "plugin:webview|webview_size",
      // window (default set)
      "plugin:window|available_monitors", "plugin:window|current_monitor", "plugin:window|cursor_position",
      "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
      "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
      "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
      "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
      "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
      "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
      "plugin:window|theme", "plugin:window|title",
      // window (granted one by one)
      "plugin:window|close", "plugin:window|hide", "plugin:window|maximize", "plugin:window|minimize",
      "plugin:window|set_always_on_top", "plugin:window|set_closable", "plugin:window|set_decorations",
      "plugin:window|set_focus", "plugin:window|set_fullscreen", "plugin:window|set_maximizable",
      "plugin:window|set_minimizable", "plugin:window|set_position", "plugin:window|set_resizable",
      "plugin:window|set_size", "plugin:window|set_title", "plugin:window|show", "plugin:window|start_dragging",
      "plugin:window|start_resize_dragging", "plugin:window|toggle_maximize", "plugin:window|unmaximize",
      "plugin:window|unminimize",
      // a listener whose consumer is far behind holds its event's producer back
      "plugin:event|hold",
  };
  // binary_search below needs this order, and sorting here lets the names above stay grouped by
  // topic. For example, "plugin:event|hold", written last, ends up between "plugin:event|emit_to"
  // and "plugin:event|listen".
  std::sort(a.begin(), a.end());
  return a;
}();

}  // namespace

// The span points into static storage, so callers may keep it for the whole run.
std::span<const std::string_view> allowed_builtin_commands() { return kAllowed; }

// Both conditions on the caller come first: a listed name is still refused from another origin or
// another window.
bool builtin_allowed(std::string_view name, bool local_origin, std::string_view window_label) {
  if (!local_origin || window_label != kPageWindow) return false;
  // Only a whole name matches, case included: "plugin:window|set" finds nothing although longer
  // names begin with it. A name that is not in the list is simply false, and about seven
  // comparisons settle it.
  return std::binary_search(kAllowed.begin(), kAllowed.end(), name);
}

}  // namespace pelorn::app
