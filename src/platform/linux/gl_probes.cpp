#include "platform/linux/gl_probes.hpp"

#include <glib.h>

namespace pelorn::platform::linux_shell {

GlProbeOverrides GlProbeOverrides::when_not_compositing() {
  GlProbeOverrides overrides;
  const char* compositing_off = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  if (!compositing_off || g_str_equal(compositing_off, "0")) return overrides;
  struct Override {
    const char* name;
    const char* value;
  };
  static constexpr Override kOverrides[] = {
      // GDK picks GL-capable visuals when it opens an X display.
      {"GDK_GL", "disable"},
      // WebKit probes EGL for a renderer that shares GPU buffers with the view.
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      // WebKit asks EGL which GPU device the web process should render on unless told one; with
      // shared-memory painting the web process never opens it, so a path that is no device does.
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/nonexistent"},
  };
  for (const auto& o : kOverrides) {
    if (g_getenv(o.name)) continue;
    g_setenv(o.name, o.value, TRUE);
    overrides.set_.emplace_back(o.name);
  }
  return overrides;
}

void GlProbeOverrides::restore() {
  for (const auto& name : set_) g_unsetenv(name.c_str());
  set_.clear();
}

}  // namespace pelorn::platform::linux_shell
