#pragma once
// Keeps the GL driver out of the application's own process when WebKit does not composite.
#include <string>
#include <vector>

namespace pelorn::platform::linux_shell {

// With WebKit's compositing off (WEBKIT_DISABLE_COMPOSITING_MODE, which users set where their
// driver cannot composite) the web process paints into shared memory and the window never draws
// with GL. GDK (when it opens the display) and WebKit (when it starts the web process) would still
// load the GL driver here to probe it: on a machine without a GPU that is Mesa's software
// rasteriser with LLVM, tens of MB for nothing. These overrides tell both not to look; they must be
// in place before GTK starts and stay until the first web process is running.
class GlProbeOverrides {
 public:
  // Sets the overrides when compositing is off and the user has not set them already.
  static GlProbeOverrides when_not_compositing();

  // Takes back what was set, so that programs started later (a link opened in the browser, a
  // local model server) inherit the user's environment unchanged.
  void restore();

 private:
  std::vector<std::string> set_;
};

}  // namespace pelorn::platform::linux_shell
