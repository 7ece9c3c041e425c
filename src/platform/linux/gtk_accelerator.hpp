#pragma once
// Reads the shell's accelerator texts ("CmdOrCtrl+Shift+I", "CmdOrCtrl+\") as GTK key and
// modifiers. Private to platform/linux.
#include <gdk/gdk.h>

#include <optional>
#include <string_view>

namespace pelorn::platform::linux_shell {

struct GtkAccelerator {
  guint key = 0;  // lower-case keyval: GTK matches accelerators on the lower-case form
  GdkModifierType modifiers = GdkModifierType(0);
};

// Nothing for a text with an unknown modifier or key, or with no key at all.
std::optional<GtkAccelerator> parse_accelerator(std::string_view text);

}  // namespace pelorn::platform::linux_shell
