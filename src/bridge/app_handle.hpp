#pragma once
// The application handle that commands and long-running tasks hold: it sends events to the page
// and ends the application. Safe to use from any thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bridge/json_writer.hpp"
#include "util/result.hpp"

namespace pelorn::bridge {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Queues `payload_json` (a complete JSON text) for every page listener of `name` that exists now.
  // Fails with a text when the name has characters other than letters, digits, '-', '/', ':', '_'.
  virtual Result<void> emit(std::string_view name, std::string payload_json) = 0;
  // Like emit, but when nobody listens to `name` yet the event is kept (up to `max_held_bytes` of
  // payload per name; older ones dropped first, the newest always kept) and delivered to the first
  // listener that registers.
  // For what the page must not miss although it subscribes late: a session's first output, a
  // credential-store failure found before the page was loaded.
  virtual Result<void> emit_held(std::string_view name, std::string payload_json, size_t max_held_bytes) = 0;
  // emit_held of `bytes` as a JSON array of numbers, which is what the page's listener receives. A
  // handle that carries bytes as they are (the application's) skips writing and reading back the
  // decimal text, which a terminal flood would otherwise pay on every byte.
  virtual Result<void> emit_held_bytes(std::string_view name, std::span<const std::uint8_t> bytes,
                                       size_t max_held_bytes) {
    return emit_held(name, byte_array_json(bytes), max_held_bytes);
  }
  // Lets go of what emit_held keeps for `name` (say, for a transfer nobody watched).
  virtual void drop_held(std::string_view name) { (void)name; }
  virtual bool has_listeners(std::string_view name) const = 0;
  // Whether a producer of `name` that can wait (a shell flooding its terminal) should leave its
  // source unread for now: the page's listener holds it back (its terminal is far behind), or more
  // than `max_queued_bytes` of `name`'s payload wait to be handed to the page. Memory then stays
  // bounded when the page is the slower side, and other events pass meanwhile.
  virtual bool event_backlogged(std::string_view name, size_t max_queued_bytes) const {
    (void)name;
    (void)max_queued_bytes;
    return false;
  }
  // Whether some of `name`'s payload still waits to be handed to the page (none in flight counts).
  // A producer of many small pieces may then gather the next ones into one event: they would reach
  // the page no sooner apart.
  virtual bool event_queued(std::string_view name) const {
    (void)name;
    return false;
  }
  // Asks the event loop to end the process with `code` once it has finished its current event.
  virtual void request_exit(int code) = 0;
};

}  // namespace pelorn::bridge
