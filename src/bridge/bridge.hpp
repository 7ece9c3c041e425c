#pragma once
// The page's one door into the backend. A call named "plugin:<group>|<command>" is one of the
// shell's built-in commands and is checked against the page permissions; every other name goes to
// the command table. The platform shell hands each call here after it has checked that it comes
// from the top frame of the page's own origin.
#include <string>
#include <string_view>

#include "bridge/command_table.hpp"
#include "bridge/events.hpp"
#include "platform/window.hpp"

namespace pelorn::bridge {

struct Caller {
  bool local_origin = false;  // the page served from the embedded assets
  std::string window_label;   // the window that holds the calling web view
};

class Bridge {
 public:
  Bridge(const CommandTable& table, CommandContext ctx, EventHub& events, platform::WindowControl& window)
      : table_(table), ctx_(ctx), events_(events), window_(window) {}

  // Main thread. `reply` is called exactly once (for async commands, from a runtime thread).
  // `packed` holds the byte arrays the arguments refer to as {"$bytes": i}.
  void on_call(std::string_view name, std::string_view args_json, const Caller& caller, Reply reply,
               PackedBytes packed = {});

 private:
  void builtin(std::string_view name, const JValue& args, Reply reply);

  const CommandTable& table_;
  CommandContext ctx_;
  EventHub& events_;
  platform::WindowControl& window_;
};

}  // namespace pelorn::bridge
