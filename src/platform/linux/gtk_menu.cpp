// The native menu bar: a GtkMenuBar above the web view. The application's own items reach the
// menu handlers by id; predefined items are carried out here and never reach them.
#include <string>

#include "platform/linux/gtk_accelerator.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "util/log.hpp"

namespace pelorn::platform::linux_shell {
namespace {

const auto& logger() {
  static const auto log = util::log::get("pelorn::platform::menu");
  return log;
}

constexpr char kItemIdKey[] = "pelorn-menu-id";
constexpr char kPredefinedKey[] = "pelorn-menu-kind";

// GTK's mnemonic form of the usual labels. None of these items has an accelerator: Ctrl+C, Ctrl+Z,
// Ctrl+A, Ctrl+M and the rest belong to the page, and to the remote program in a focused terminal.
const char* predefined_label(PredefinedItem kind) {
  switch (kind) {
    case PredefinedItem::About: return "_About";
    case PredefinedItem::Quit: return "_Quit";
    case PredefinedItem::CloseWindow: return "_Close Window";
    case PredefinedItem::Undo: return "_Undo";
    case PredefinedItem::Redo: return "_Redo";
    case PredefinedItem::Cut: return "Cu_t";
    case PredefinedItem::Copy: return "_Copy";
    case PredefinedItem::Paste: return "_Paste";
    case PredefinedItem::SelectAll: return "Select _All";
    case PredefinedItem::Minimize: return "_Minimize";
    case PredefinedItem::Maximize: return "Ma_ximize";
    case PredefinedItem::Fullscreen: return "Toggle _Full Screen";
  }
  return "";
}

const char* editing_command(PredefinedItem kind) {
  switch (kind) {
    case PredefinedItem::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case PredefinedItem::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case PredefinedItem::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case PredefinedItem::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case PredefinedItem::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case PredefinedItem::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

}  // namespace

Result<void> GtkShell::set_menu(const MenuBar& bar) {
  if (!window_ || !content_) return fail("the window is gone, so it cannot show a menu");

  if (!accelerators_) {
    accelerators_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accelerators_);
  }
  if (menu_bar_) gtk_widget_destroy(menu_bar_);

  menu_bar_ = gtk_menu_bar_new();
  for (const auto& submenu : bar.submenus) {
    GtkWidget* title = gtk_menu_item_new_with_label(std::string(submenu.title).c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators_);
    for (const auto& entry : submenu.entries) gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_menu_item(entry));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar_), title);
  }
  gtk_box_pack_start(content_, menu_bar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(content_, menu_bar_, 0);
  gtk_widget_show_all(menu_bar_);

  // A menu bar makes F10 open its first menu, taken before the web view; full-screen terminal
  // programs use F10, and the menu stays reachable by pointer.
  g_object_set(gtk_widget_get_settings(GTK_WIDGET(window_)), "gtk-menu-bar-accel", "", nullptr);
  return {};
}

void GtkShell::add_menu_handler(MenuHandler handler) { menu_handlers_.push_back(std::move(handler)); }

GtkWidget* GtkShell::make_menu_item(const MenuEntry& entry) {
  if (std::holds_alternative<Separator>(entry)) return gtk_separator_menu_item_new();

  if (const auto* kind = std::get_if<PredefinedItem>(&entry)) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(predefined_label(*kind));
    g_object_set_data(G_OBJECT(item), kPredefinedKey, GINT_TO_POINTER(static_cast<int>(*kind)));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                       const int kind = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kPredefinedKey));
                       static_cast<GtkShell*>(self)->run_predefined(static_cast<PredefinedItem>(kind));
                     }),
                     this);
    return item;
  }

  const auto& custom = std::get<CustomItem>(entry);
  // Labels are shown as written: "Settings..." must not lose a character to mnemonic parsing.
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(custom.label).c_str());
  g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strndup(custom.id.data(), custom.id.size()), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                     static_cast<GtkShell*>(self)->on_custom_item(
                         static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey)));
                   }),
                   this);
  // The window's accelerators act only on presses the page left alone (GtkShell::on_key_press):
  // Ctrl+\, which the page also binds, acts once, through the page; in a terminal it is the shell's.
  if (!custom.accelerator.empty()) {
    if (auto accel = parse_accelerator(custom.accelerator))
      gtk_widget_add_accelerator(item, "activate", accelerators_, accel->key, accel->modifiers, GTK_ACCEL_VISIBLE);
    else
      logger().warn("menu item {} shown without its accelerator {}", custom.id, custom.accelerator);
  }
  return item;
}

void GtkShell::on_custom_item(const char* id) {
  if (!id) return;
  const std::string_view text(id);
  // By index: a handler may add another one.
  for (size_t i = 0; i < menu_handlers_.size(); ++i) menu_handlers_[i](text);
}

void GtkShell::run_predefined(PredefinedItem kind) {
  if (const char* command = editing_command(kind)) {
    if (view_) webkit_web_view_execute_editing_command(view_, command);
    return;
  }
  switch (kind) {
    case PredefinedItem::About: show_about(); break;
    case PredefinedItem::Quit: request_exit(0); break;
    case PredefinedItem::CloseWindow: close(); break;
    case PredefinedItem::Minimize: minimize(); break;
    case PredefinedItem::Maximize: toggle_maximize(); break;
    case PredefinedItem::Fullscreen: set_fullscreen(!is_fullscreen()); break;
    default: break;
  }
}

void GtkShell::show_about() {
  if (!window_) return;
  // The logo is the window's default icon, which GtkAboutDialog uses when it is given none.
  gtk_show_about_dialog(window_, "program-name", config_.title.c_str(), "version", config_.version.c_str(), nullptr);
}

}  // namespace pelorn::platform::linux_shell
