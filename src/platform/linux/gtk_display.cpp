#include "platform/linux/gtk_display.hpp"

#include <gtk/gtk.h>

#include <mutex>

#include "util/log.hpp"

namespace pelorn::platform::linux_shell {

bool open_display(const std::string& identifier, const std::string& title) {
  // GLib takes the name once: a dialog after the window, or after a display that could not be
  // opened, asks again.
  static std::once_flag named;
  std::call_once(named, [&] {
    g_set_prgname(identifier.c_str());
    g_set_application_name(title.c_str());
  });
  if (!gtk_init_check(nullptr, nullptr)) return false;
  gdk_set_program_class(identifier.c_str());
  return true;
}

void set_default_icon(std::span<const unsigned char> png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) && gdk_pixbuf_loader_close(loader, &error)) {
    gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    static const auto log = util::log::get("pelorn::platform::shell");
    log.warn("window icon not loaded: {}", error ? error->message : "unknown error");
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
}

}  // namespace pelorn::platform::linux_shell
