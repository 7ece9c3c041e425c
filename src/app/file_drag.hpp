#pragma once
// Files dragged onto the window from the desktop reach the page as one event, "window://file-drag":
// {type: "enter" | "over" | "leave" | "drop", paths (enter and drop), position {x, y} (not leave)}.
#include <string_view>

#include "bridge/app_handle.hpp"
#include "platform/shell.hpp"

namespace pelorn::app {

inline constexpr std::string_view kFileDragEvent = "window://file-drag";

void emit_file_drag(bridge::AppHandle& app, const platform::FileDrag& drag);

}  // namespace pelorn::app
