#pragma once
// The native window as the page's built-in window commands see it. Main thread only.
#include <string>

namespace pelorn::platform {

struct Size {
  int width = 0;
  int height = 0;
};
struct Position {
  int x = 0;
  int y = 0;
};

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual std::string label() const = 0;  // "main"

  virtual void start_dragging() = 0;
  virtual void start_resize_dragging(const std::string& direction) = 0;  // "North", "SouthEast", …
  virtual void toggle_maximize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void close() = 0;
  virtual void set_focus() = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_size(Size logical) = 0;
  virtual void set_position(Position logical) = 0;
  virtual void set_resizable(bool on) = 0;
  virtual void set_decorations(bool on) = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void set_fullscreen(bool on) = 0;
  virtual void set_maximizable(bool on) = 0;
  virtual void set_minimizable(bool on) = 0;
  virtual void set_closable(bool on) = 0;

  virtual std::string title() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_resizable() const = 0;
  virtual bool is_decorated() const = 0;
  virtual bool is_maximizable() const = 0;
  virtual bool is_minimizable() const = 0;
  virtual bool is_closable() const = 0;
  virtual bool is_always_on_top() const = 0;
  virtual Size inner_size() const = 0;  // physical pixels
  virtual Size outer_size() const = 0;
  virtual Position inner_position() const = 0;
  virtual Position outer_position() const = 0;
  virtual double scale_factor() const = 0;
  virtual std::string theme() const = 0;  // "light" or "dark"
};

}  // namespace pelorn::platform
