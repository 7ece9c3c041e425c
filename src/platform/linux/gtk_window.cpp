// The window operations of the page's built-in window commands. Every operation is a no-op (or
// answers a neutral value) once the window has been destroyed and the loop is ending.
#include <array>
#include <utility>

#include "platform/linux/gtk_shell.hpp"

namespace pelorn::platform::linux_shell {
namespace {

// One direction name as the page passes it, beside the GDK edge it stands for.
// start_resize_dragging compares the whole string with case, so "north" or "North-East" matches no
// entry.
struct ResizeEdge {
  const char* direction;
  GdkWindowEdge edge;
};
constexpr std::array<ResizeEdge, 8> kResizeEdges{{
    {"North", GDK_WINDOW_EDGE_NORTH},
    {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
    {"East", GDK_WINDOW_EDGE_EAST},
    {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
    {"South", GDK_WINDOW_EDGE_SOUTH},
    {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
    {"West", GDK_WINDOW_EDGE_WEST},
    {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
}};

// GTK 3 measures in logical pixels with a whole-number scale, so the four geometry getters below
// multiply before they answer: 800 logical at scale 2 becomes 1600.
int physical(int logical, int scale) { return logical * scale; }

}  // namespace

void GtkShell::start_dragging() {
  if (!window_) return;
  // The window manager takes the move over from the press the page reacted to; without one the
  // request would have no button to follow.
  if (last_press_.button == 0) return;
  // The press is given in root-window coordinates with its own event time, which the window
  // manager uses to tie the drag to that press.
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button), last_press_.x_root, last_press_.y_root,
                             last_press_.time);
}

// Needs a remembered press just as start_dragging does. A direction that is not in the table falls
// through the loop and starts nothing.
void GtkShell::start_resize_dragging(const std::string& direction) {
  if (!window_ || last_press_.button == 0) return;
  for (const auto& e : kResizeEdges) {
    if (direction == e.direction) {
      gtk_window_begin_resize_drag(window_, e.edge, static_cast<gint>(last_press_.button), last_press_.x_root,
                                   last_press_.y_root, last_press_.time);
      return;
    }
  }
}

// With maximizable_ off this can still restore a maximized window but no longer maximize one,
// because only maximize() checks the flag.
void GtkShell::toggle_maximize() { is_maximized() ? unmaximize() : maximize(); }

// The flag is tested here as well because the function hints only advise the window manager and do
// not stop a call made by the program.
void GtkShell::maximize() {
  if (window_ && maximizable_) gtk_window_maximize(window_);
}
void GtkShell::unmaximize() {
  if (window_) gtk_window_unmaximize(window_);
}
void GtkShell::minimize() {
  if (window_ && minimizable_) gtk_window_iconify(window_);
}
void GtkShell::unminimize() {
  if (window_) gtk_window_deiconify(window_);
}
void GtkShell::show() {
  if (window_) gtk_widget_show(GTK_WIDGET(window_));
}
void GtkShell::hide() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}
void GtkShell::close() {
  // Goes through delete-event like the title bar's button, so closing ends the loop the same way.
  if (window_) gtk_window_close(window_);
}
// Presenting does more than focus: GTK also shows a hidden window and restores a minimized one.
void GtkShell::set_focus() {
  if (window_) gtk_window_present(window_);
}
void GtkShell::set_title(const std::string& title) {
  if (window_) gtk_window_set_title(window_, title.c_str());
}
// GTK accepts only positive sizes, so others are dropped. The unit is logical while inner_size()
// answers in physical pixels: 800x600 set at scale 2 reads back as 1600x1200.
void GtkShell::set_size(Size logical) {
  if (window_ && logical.width > 0 && logical.height > 0) gtk_window_resize(window_, logical.width, logical.height);
}
// Negative coordinates are passed on, since they are valid on some monitor layouts. The window
// manager may ignore the move, and Wayland gives clients no global placement.
void GtkShell::set_position(Position logical) {
  if (window_) gtk_window_move(window_, logical.x, logical.y);
}
void GtkShell::set_resizable(bool on) {
  if (window_) gtk_window_set_resizable(window_, on);
}
void GtkShell::set_decorations(bool on) {
  if (window_) gtk_window_set_decorated(window_, on);
}
// The wish is recorded before the window check, so the field follows the last call even without a
// window.
void GtkShell::set_always_on_top(bool on) {
  always_on_top_ = on;
  if (window_) gtk_window_set_keep_above(window_, on);
}
void GtkShell::set_fullscreen(bool on) {
  if (!window_) return;
  on ? gtk_window_fullscreen(window_) : gtk_window_unfullscreen(window_);
}
// The flag must be stored first, because apply_window_functions() rebuilds the whole set from the
// fields. Before the window is realized only the field changes.
void GtkShell::set_maximizable(bool on) {
  maximizable_ = on;
  apply_window_functions();
}
void GtkShell::set_minimizable(bool on) {
  minimizable_ = on;
  apply_window_functions();
}
// The deletable setting covers the close button and the function hint covers the window manager's
// own close action. close() does not consult closable_.
void GtkShell::set_closable(bool on) {
  closable_ = on;
  if (window_) gtk_window_set_deletable(window_, on);
  apply_window_functions();
}

// GTK 3 has no per-button switches; the window manager's function hints are the nearest thing,
// and they only exist once the window is realized (hence also called on "realize").
void GtkShell::apply_window_functions() {
  if (!window_) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return;
  // The call below replaces the full set, so move and resize are put in every time. With only
  // minimizable_ on, the result is move, resize and minimize.
  int functions = GDK_FUNC_MOVE | GDK_FUNC_RESIZE;
  if (minimizable_) functions |= GDK_FUNC_MINIMIZE;
  if (maximizable_) functions |= GDK_FUNC_MAXIMIZE;
  if (closable_) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
}

// GTK keeps ownership of the title, so it is copied out; a title never set is null and becomes an
// empty string.
std::string GtkShell::title() const {
  const char* t = window_ ? gtk_window_get_title(window_) : nullptr;
  return t ? t : "";
}
bool GtkShell::is_maximized() const { return window_ && gtk_window_is_maximized(window_); }
// GTK 3 has no window getter for the minimized or fullscreen state, so both are read from the bits
// in window_state_.
bool GtkShell::is_minimized() const { return window_ && (window_state_ & GDK_WINDOW_STATE_ICONIFIED); }
bool GtkShell::is_fullscreen() const { return window_ && (window_state_ & GDK_WINDOW_STATE_FULLSCREEN); }
bool GtkShell::is_focused() const { return window_ && gtk_window_is_active(window_); }
bool GtkShell::is_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
bool GtkShell::is_resizable() const { return window_ && gtk_window_get_resizable(window_); }
bool GtkShell::is_decorated() const { return window_ && gtk_window_get_decorated(window_); }

double GtkShell::scale_factor() const { return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1.0; }

Size GtkShell::inner_size() const {
  if (!window_) return {};
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  return {physical(width, scale), physical(height, scale)};
}

Size GtkShell::outer_size() const {
  if (!window_) return {};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // An unrealized window has no frame to measure, so the inner size stands in for it.
  if (!gdk) return inner_size();
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return {physical(frame.width, scale), physical(frame.height, scale)};
}

Position GtkShell::inner_position() const {
  if (!window_) return {};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return {};
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  return {physical(x, scale), physical(y, scale)};
}

// Takes the corner of the frame, title bar included, where inner_position() takes the origin of
// the window's own GDK surface.
Position GtkShell::outer_position() const {
  if (!window_) return {};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return {};
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return {physical(frame.x, scale), physical(frame.y, scale)};
}

std::string GtkShell::theme() const {
  // The desktop theme can still be answered without a window; the default settings are null only
  // when there is no display.
  GtkSettings* settings = window_ ? gtk_widget_get_settings(GTK_WIDGET(window_)) : gtk_settings_get_default();
  if (!settings) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // g_object_get hands back a newly allocated copy of the string, which is why name is freed
  // below. The closing nullptr ends the argument list.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  bool dark = prefer_dark;
  if (name) {
    gchar* lower = g_ascii_strdown(name, -1);
    // Only the ending counts, after lowercasing: "Adwaita-dark" and "Adwaita:dark" are dark, while
    // "Dark-Blue" is light unless the preference flag is set.
    dark = dark || g_str_has_suffix(lower, "-dark") || g_str_has_suffix(lower, ":dark");
    g_free(lower);
    g_free(name);
  }
  return dark ? "dark" : "light";
}

}  // namespace pelorn::platform::linux_shell
