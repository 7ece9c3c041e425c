#pragma once
// The toolkit's start in this process, shared by the main window and the dialog of a start that
// cannot go on: both are the same application to the desktop.
#include <span>
#include <string>

namespace pelorn::platform::linux_shell {

// Opens the display, with the process named as the desktop knows the application: it finds the
// desktop entry, and so the icon and name, by the window's class (X11) or application id (Wayland),
// both `identifier`, as is the entry's name. false when no display can be opened. Any number of
// calls: the first names the process.
bool open_display(const std::string& identifier, const std::string& title);

// The icon of every window that sets none of its own (a PNG; nothing when empty or unreadable).
void set_default_icon(std::span<const unsigned char> png);

}  // namespace pelorn::platform::linux_shell
