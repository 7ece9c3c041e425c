#include "app/context.hpp"

#include <cstdlib>

#include "app/assets.hpp"
#include "app/identity.hpp"

namespace pelorn::app {

platform::ShellConfig build_context(bool automation) {
  platform::ShellConfig c;
  c.title = std::string(kProductName);
  c.identifier = std::string(kIdentifier);
  c.package_name = std::string(kPackageName);
  c.version = std::string(kVersion);
  c.window_label = std::string(kMainWindowLabel);
  c.width = 1200;
  c.height = 800;
  c.min_width = 800;
  c.min_height = 600;
  c.start_url = "pelorn://localhost/index.html";
  c.icon_png = window_icon_png();
  c.automation = automation;
  if (const char* feed = std::getenv("PELORN_UPDATE_FEED_URL"); feed != nullptr && *feed != '\0')
    c.update_feed_url = feed;
  // Only a window driven by WebDriver: in ordinary use nothing from the environment reaches into
  // the page's process.
  if (const char* dir = std::getenv("PELORN_AUTOMATION_WEB_EXTENSIONS"); automation && dir != nullptr && *dir != '\0')
    c.automation_web_extensions = dir;
  return c;
}

}  // namespace pelorn::app
