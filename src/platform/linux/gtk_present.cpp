// Bringing the window to the front for a later start. Apart from the other window operations: the
// backends' headers define macros (X11's None, Bool, Status) that the rest of the shell must not see.
#include "platform/linux/gtk_shell.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace pelorn::platform::linux_shell {

bool GtkShell::present(const std::string& startup_id) {
  if (!window_) return false;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  // As a single-instance application of the toolkit does for each activation: the launcher's id
  // carries the time of the click (X11) or the token (Wayland) that lets the window manager give
  // the window the focus instead of only marking it, and ends the launcher's busy feedback.
  if (!startup_id.empty()) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, startup_id.c_str());
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, startup_id.c_str());
#endif
  }
  gtk_window_present(window_);
  if (!startup_id.empty()) gdk_display_notify_startup_complete(display, startup_id.c_str());
  return true;
}

}  // namespace pelorn::platform::linux_shell
