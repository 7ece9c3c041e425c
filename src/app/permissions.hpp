#pragma once
// Which of the shell's built-in commands ("plugin:<group>|<command>") the page may call. Fixed at
// build time: the local page in the window "main" gets the default sets of every group plus a
// list of window controls and the hold of an event's producer; nothing else, and nothing is denied
// explicitly.
#include <span>
#include <string_view>

namespace pelorn::app {

// Every allowed built-in command name, sorted.
std::span<const std::string_view> allowed_builtin_commands();

// True when the page of a local origin in window `window_label` may call built-in command `name`.
bool builtin_allowed(std::string_view name, bool local_origin, std::string_view window_label);

}  // namespace pelorn::app
