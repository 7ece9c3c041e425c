#pragma once
// Events from the backend to the page. Listeners are registered by the page through the built-in
// listen/unlisten commands; an event reaches only the listeners that exist when it is emitted.
// Delivery is batched (about 1 MiB per script call, one call in flight) so a flood of terminal
// output never stalls the window, and keeps emission order. A page listener whose consumer is far
// behind holds its event's producer back (the producer asks through backlogged()); the queue itself
// is never held, so other events keep flowing meanwhile.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace pelorn::bridge {

// Where batches go: the web view. deliver() is called on the main thread; the sink calls `done`
// on the main thread once the page has run the batch (or failed to).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // `batch_json` is a JSON array of [event, [[listenerId, callbackId], ...], payload] entries; an
  // entry whose payload is an array of byte values may instead read [event, targets, base64, 1]
  // (see pack_byte_array), which the page turns back into the same array.
  virtual void deliver(std::string batch_json, std::function<void()> done) = 0;
};

bool is_valid_event_name(std::string_view name);

// Terminal output travels as JSON arrays of byte values, nearly four characters per byte, which the
// page's JSON parser then has to take apart number by number. A payload of exactly that form
// (digits 0-255 without leading zeros, commas, no spaces, at least one value) is answered as the
// base64 of its bytes, about a third of the text and decoded by the page in one native call;
// anything else nullopt, and it travels as it is.
std::optional<std::string> pack_byte_array(std::string_view payload_json);
// The packed form of a byte array: the base64 of its bytes, after `prefix` in the same buffer.
// Command replies of bytes travel so too, and the page's client packs byte arguments the same way.
std::string pack_bytes(std::span<const std::uint8_t> bytes, std::string_view prefix = {});
// The bytes of a packed form; nullopt when it is no base64 (padded, no spaces or line breaks).
std::optional<std::vector<std::uint8_t>> unpack_bytes(std::string_view base64);

class EventHub {
 public:
  static constexpr size_t kMaxBatchBytes = 1 << 20;
  // While output floods (batches half full or more, and the next one too), a batch starts no
  // sooner than this after the one before: delivering as fast as the page can parse lets the
  // garbage of its batch texts and decoded arrays outgrow its collector. About 50 MiB/s of terminal
  // output still goes through, more than a server's pseudo-terminal produces (25-40 MiB/s for
  // large writes on the machines measured), so a flood goes at the server's pace, not this one.
  static constexpr std::chrono::milliseconds kFloodBatchInterval{15};

  explicit EventHub(EventSink& sink, std::chrono::milliseconds flood_interval = kFloodBatchInterval)
      : sink_(sink), flood_interval_(flood_interval) {}

  // Registers a page callback for `event`; returns the listener id.
  uint32_t listen(std::string event, uint64_t callback_id);
  void unlisten(std::string_view event, uint32_t listener_id);
  bool has_listeners(std::string_view event) const;
  // The document that listened is gone: every listener goes, with the events queued for them. The
  // next document hands out its callback ids anew, so an event addressed to an old listener would
  // reach a new one's callback. What is held for a first listener stays held.
  void drop_listeners();

  // Any thread. The payload must be a complete JSON text.
  Result<void> emit(std::string_view event, std::string payload_json);
  // As emit; with no listener the event is held for the first one to come. Past `max_held_bytes`
  // per name the oldest held events are dropped, but never the newest, whatever its size.
  Result<void> emit_held(std::string_view event, std::string payload_json, size_t max_held_bytes);
  // emit_held of a byte array, packed straight from the bytes.
  Result<void> emit_held_bytes(std::string_view event, std::span<const std::uint8_t> bytes, size_t max_held_bytes);
  // Drops what is held for `event` (e.g. when the session it belongs to ends unseen).
  void drop_held(std::string_view event);
  // The page's listener `listener_id` of `event` asks the event's producer to wait (held) or lets it
  // go on. Events already queued still go out. A hold ends with its listener.
  void hold(std::string_view event, uint32_t listener_id, bool held);
  // Whether a producer of `event` that can wait should: a listener holds it back, or more than
  // `max_queued_bytes` of its payload wait to be handed to the page.
  bool backlogged(std::string_view event, size_t max_queued_bytes) const;
  // Payload bytes of `event` queued for the page and not yet handed to it.
  size_t queued_bytes(std::string_view event) const;

 private:
  struct Listener {
    uint32_t id;
    uint64_t callback_id;
    bool held = false;
  };
  // A payload as it will travel: JSON text, or the base64 of a byte array.
  struct Payload {
    std::string text;
    bool packed = false;
    static Payload of(std::string json);
  };
  struct Pending {
    std::string event;
    std::vector<Listener> listeners;
    Payload payload;
  };
  Result<void> emit_held_payload(std::string_view event, Payload payload, size_t max_held_bytes);
  size_t queued_bytes_locked(std::string_view event) const;
  void enqueue_locked(std::string event, std::vector<Listener> listeners, Payload payload);
  void schedule_flush_locked();
  void flush();  // main thread

  struct Held {
    std::deque<Payload> payloads;
    size_t bytes = 0;
  };

  EventSink& sink_;
  const std::chrono::milliseconds flood_interval_;
  std::map<std::string, Held, std::less<>> held_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
  uint32_t next_listener_id_ = 1;
  std::deque<Pending> queue_;
  size_t queued_bytes_ = 0;  // payload bytes in queue_, as they travel
  std::map<std::string, size_t, std::less<>> queued_by_event_;  // the same, per event name
  bool flush_scheduled_ = false;
  bool in_flight_ = false;
  bool flooding_ = false;  // the last batch was half full or more
  std::chrono::steady_clock::time_point last_batch_start_{};
};

}  // namespace pelorn::bridge
