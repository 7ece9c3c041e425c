#pragma once
// A start that cannot go on, said where it was started: one started from the desktop's application
// list has a standard error that no one reads.
#include <span>
#include <string>

namespace pelorn::platform {

struct StartFailure {
  std::string identifier;  // the application's, so that the desktop shows its name and icon
  std::string title;       // the product name, the dialog's title
  std::span<const unsigned char> icon_png;
  std::string heading;  // "Pelorn did not start"
  std::string text;     // the line standard error has, fix and all
};

// Shows the failure in a message dialog when a display can be opened, and returns once the user
// has closed it; without a display it returns at once.
void show_start_failure(const StartFailure& failure);

}  // namespace pelorn::platform
