#pragma once
// The desktop shell: one native window holding the web view that shows the embedded page.
// The Linux implementation sits on GTK 3 + WebKitGTK 4.1 (platform/linux/gtk_shell.cpp).
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/events.hpp"
#include "platform/menu.hpp"
#include "platform/window.hpp"
#include "util/result.hpp"

namespace pelorn::platform {

struct ShellConfig {
  std::string title = "Pelorn";
  std::string identifier;             // reverse-domain application identifier
  std::string package_name = "pelorn";  // the name WebDriver asks for as its browserName
  std::string version;                // "0.4.1"
  std::string window_label = "main";
  int width = 1200, height = 800;     // initial inner size, logical pixels
  int min_width = 800, min_height = 600;
  std::string start_url = "pelorn://localhost/index.html";
  std::span<const unsigned char> icon_png;  // default window icon
  bool automation = false;            // allow WebDriver to drive the window (--automation)
  // The release feed the page asks instead of its built-in one (PELORN_UPDATE_FEED_URL), handed to
  // it at document start. Tests and benchmarks point it at loopback.
  std::optional<std::string> update_feed_url;
  // Under automation only: a folder of web process extensions for WebKit to load into the page's
  // process (PELORN_AUTOMATION_WEB_EXTENSIONS). The memory benchmarks load one that lets them run
  // the script engine's collector, which neither the page nor WebKitGTK's API can ask for.
  std::optional<std::string> automation_web_extensions;
};

struct ServedAsset {
  std::string body;
  std::string mime;
};

// Files dragged onto the window from outside the application (a file manager, the desktop).
struct FileDrag {
  enum class Kind { Enter, Over, Leave, Drop };
  Kind kind = Kind::Over;
  std::vector<std::string> paths;  // local file paths; enter and drop only
  double x = 0, y = 0;             // the pointer in page pixels; not for leave
};

// Why the page's document went.
enum class PageEnd {
  Replaced,         // a new document of the page has started loading in its place
  WebProcessEnded,  // its web process ended (killed, out of memory, crashed); the window loads the page again
};

struct ShellHooks {
  // Answers a request of the page for `path` (beginning with "/"); nullopt gives a 404.
  std::function<std::optional<ServedAsset>(std::string_view path)> serve_asset;
  // One call of the page, on the main thread, already checked to come from the page's own origin.
  std::function<void(std::string_view name, std::string_view args_json, const bridge::Caller& caller,
                     bridge::Reply reply, bridge::PackedBytes packed)>
      on_call;
  // Runs once on the main thread after the window exists and before any call is served.
  std::function<void()> on_setup;
  // Main thread: the page's document is gone. Its listeners must not reach the next document,
  // whose script hands out the same callback ids anew.
  std::function<void(PageEnd)> on_page_gone;
  // Main thread: each step of a file drag from outside. Such drags never reach the page itself.
  std::function<void(const FileDrag&)> on_file_drag;
};

class Shell : public bridge::EventSink, public WindowControl, public MenuHost {
 public:
  // Initialises the toolkit; fails with a text when there is no display.
  static Result<std::unique_ptr<Shell>> create(ShellConfig config);

  // Creates the window, loads the page and runs the event loop on the calling (main) thread
  // until the window is closed (0) or an exit is requested; returns the exit code, with the window
  // off the screen.
  virtual int run(ShellHooks hooks) = 0;
  // Any thread: ends the event loop after the events it is handling, with `code`.
  virtual void request_exit(int code) = 0;
  // Main thread: brings the window to the front for a later start of the application, as the
  // desktop expects of a program that runs once, with the startup id that start was launched with
  // ("" without one). false once the window is gone.
  virtual bool present(const std::string& startup_id) = 0;
};

}  // namespace pelorn::platform
