#include "bridge/events.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "bridge/json_writer.hpp"

namespace pelorn::bridge {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::optional<std::string> pack_byte_array(std::string_view json) {
  if (json.size() < 3 || json.front() != '[' || json.back() != ']') return std::nullopt;
  std::string bytes;
  bytes.reserve(json.size() / 2);
  const char* at = json.data() + 1;
  const char* const end = json.data() + json.size() - 1;  // the closing bracket
  for (;;) {
    // One value: 1-3 digits, no leading zero, at most 255.
    unsigned value = 0;
    int digits = 0;
    for (; at < end && *at >= '0' && *at <= '9' && digits < 4; ++at, ++digits) value = value * 10 + unsigned(*at - '0');
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && at[-digits] == '0')) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
    if (at == end) break;
    if (*at != ',') return std::nullopt;
    ++at;
  }
  return pack_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string pack_bytes(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  // EVP_EncodeBlock ends with a NUL, which the string's own terminator has room for.
  std::string out(prefix.size() + 4 * ((bytes.size() + 2) / 3), '\0');
  prefix.copy(out.data(), prefix.size());
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + prefix.size()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(prefix.size() + static_cast<size_t>(n));
  return out;
}

std::optional<std::vector<std::uint8_t>> unpack_bytes(std::string_view base64) {
  // EVP_DecodeBlock forgives white space and stray padding; a packed form has neither.
  if (base64.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (base64.ends_with("==")) padding = 2;
  else if (base64.ends_with("=")) padding = 1;
  const auto alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  if (!std::all_of(base64.begin(), base64.end() - static_cast<std::ptrdiff_t>(padding), alphabet)) return std::nullopt;
  std::vector<std::uint8_t> out(base64.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                static_cast<int>(base64.size()));
  if (n < 0) return std::nullopt;
  // The decoder writes the padding as zero bytes; they are no part of the data.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

EventHub::Payload EventHub::Payload::of(std::string json) {
  if (auto packed = pack_byte_array(json)) return {std::move(*packed), true};
  return {std::move(json), false};
}

uint32_t EventHub::listen(std::string event, uint64_t callback_id) {
  std::lock_guard lock(mu_);
  const uint32_t id = next_listener_id_++;
  auto& listeners = listeners_[event];
  listeners.push_back({id, callback_id});
  // What was held for this name goes to the first listener, ahead of anything emitted later.
  if (auto it = held_.find(event); it != held_.end()) {
    for (auto& payload : it->second.payloads) enqueue_locked(event, listeners, std::move(payload));
    held_.erase(it);
    schedule_flush_locked();
  }
  return id;
}

void EventHub::unlisten(std::string_view event, uint32_t listener_id) {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  std::erase_if(it->second, [&](const Listener& l) { return l.id == listener_id; });
  if (it->second.empty()) listeners_.erase(it);
}

void EventHub::drop_listeners() {
  std::lock_guard lock(mu_);
  listeners_.clear();
  queue_.clear();
  queued_bytes_ = 0;
  queued_by_event_.clear();
}

bool EventHub::has_listeners(std::string_view event) const {
  std::lock_guard lock(mu_);
  return listeners_.find(event) != listeners_.end();
}

Result<void> EventHub::emit(std::string_view event, std::string payload_json) {
  if (!is_valid_event_name(event)) return fail("invalid event name: " + std::string(event));
  if (!has_listeners(event)) return {};  // nobody listens now; events are not kept for later
  // Packed on the emitting thread, outside the lock: the main thread only joins the pieces.
  Payload payload = Payload::of(std::move(payload_json));
  std::lock_guard lock(mu_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return {};
  enqueue_locked(std::string(event), it->second, std::move(payload));
  schedule_flush_locked();
  return {};
}

Result<void> EventHub::emit_held(std::string_view event, std::string payload_json, size_t max_held_bytes) {
  if (!is_valid_event_name(event)) return fail("invalid event name: " + std::string(event));
  return emit_held_payload(event, Payload::of(std::move(payload_json)), max_held_bytes);
}

Result<void> EventHub::emit_held_bytes(std::string_view event, std::span<const std::uint8_t> bytes,
                                       size_t max_held_bytes) {
  if (!is_valid_event_name(event)) return fail("invalid event name: " + std::string(event));
  // An empty array has no packed form (the page's decoder reads "" as no bytes, but the batch's
  // own form says text for it).
  if (bytes.empty()) return emit_held_payload(event, {"[]", false}, max_held_bytes);
  return emit_held_payload(event, {pack_bytes(bytes), true}, max_held_bytes);
}

Result<void> EventHub::emit_held_payload(std::string_view event, Payload payload, size_t max_held_bytes) {
  std::lock_guard lock(mu_);
  if (auto it = listeners_.find(event); it != listeners_.end()) {
    enqueue_locked(std::string(event), it->second, std::move(payload));
    schedule_flush_locked();
    return {};
  }
  auto it = held_.find(event);
  if (it == held_.end()) it = held_.emplace(std::string(event), Held{}).first;
  Held& held = it->second;
  held.bytes += payload.text.size();
  held.payloads.push_back(std::move(payload));
  // The cap lets older events go, never the newest: that is a transfer's end or a session's last
  // status, which a listener must see however large it is (a long path, a chatty server).
  while (held.bytes > max_held_bytes && held.payloads.size() > 1) {
    held.bytes -= held.payloads.front().text.size();
    held.payloads.pop_front();
  }
  return {};
}

void EventHub::drop_held(std::string_view event) {
  std::lock_guard lock(mu_);
  if (auto it = held_.find(event); it != held_.end()) held_.erase(it);
}

void EventHub::hold(std::string_view event, uint32_t listener_id, bool held) {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  for (auto& l : it->second)
    if (l.id == listener_id) l.held = held;
}

bool EventHub::backlogged(std::string_view event, size_t max_queued_bytes) const {
  std::lock_guard lock(mu_);
  if (queued_bytes_locked(event) > max_queued_bytes) return true;
  auto it = listeners_.find(event);
  return it != listeners_.end() && std::any_of(it->second.begin(), it->second.end(), [](const Listener& l) { return l.held; });
}

size_t EventHub::queued_bytes(std::string_view event) const {
  std::lock_guard lock(mu_);
  return queued_bytes_locked(event);
}

size_t EventHub::queued_bytes_locked(std::string_view event) const {
  auto it = queued_by_event_.find(event);
  return it == queued_by_event_.end() ? 0 : it->second;
}

void EventHub::enqueue_locked(std::string event, std::vector<Listener> listeners, Payload payload) {
  queued_bytes_ += payload.text.size();
  auto counted = queued_by_event_.find(event);
  if (counted == queued_by_event_.end()) counted = queued_by_event_.emplace(event, 0).first;
  counted->second += payload.text.size();
  queue_.push_back({std::move(event), std::move(listeners), std::move(payload)});
}

void EventHub::schedule_flush_locked() {
  if (flush_scheduled_ || in_flight_) return;
  flush_scheduled_ = true;
  // Only a batch at least half full waits: a keystroke's echo right after a flood goes at once.
  if (flooding_ && queued_bytes_ >= kMaxBatchBytes / 2) {
    const auto due = last_batch_start_ + flood_interval_;
    const auto now = std::chrono::steady_clock::now();
    if (due > now) {
      // Rounded up: a timer that fires a little early would only be set again.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
      sink_.post_to_main_after(wait, [this] { flush(); });
      return;
    }
  }
  sink_.post_to_main([this] { flush(); });
}

void EventHub::flush() {
  std::string batch = "[";
  {
    std::lock_guard lock(mu_);
    flush_scheduled_ = false;
    if (in_flight_ || queue_.empty()) return;
    // Room for the payloads and their event names, so a megabyte is not built by doubling.
    batch.reserve(std::min(queued_bytes_, kMaxBatchBytes) + std::min<size_t>(queue_.size(), 4096) * 96 + 64);
    // Take a prefix of about kMaxBatchBytes; the rest goes once the page has run this batch, so a
    // flood of output never queues more than one script call in the web process.
    size_t bytes = 0;
    bool first = true;
    while (!queue_.empty() && (first || bytes + queue_.front().payload.text.size() <= kMaxBatchBytes)) {
      Pending p = std::move(queue_.front());
      queue_.pop_front();
      bytes += p.payload.text.size();
      queued_bytes_ -= p.payload.text.size();
      auto counted = queued_by_event_.find(p.event);
      counted->second -= p.payload.text.size();
      if (counted->second == 0) queued_by_event_.erase(counted);
      if (!first) batch.push_back(',');
      first = false;
      batch.push_back('[');
      append_json_string(batch, p.event);
      batch += ",[";
      for (size_t i = 0; i < p.listeners.size(); ++i) {
        if (i) batch.push_back(',');
        batch.push_back('[');
        batch += std::to_string(p.listeners[i].id);
        batch.push_back(',');
        batch += std::to_string(p.listeners[i].callback_id);
        batch.push_back(']');
      }
      batch += "],";
      if (p.payload.packed) {
        // Base64 needs no escaping inside a JSON string.
        batch.push_back('"');
        batch += p.payload.text;
        batch += "\",1";
      } else {
        batch += p.payload.text;
      }
      batch.push_back(']');
    }
    in_flight_ = true;
    flooding_ = bytes >= kMaxBatchBytes / 2;
    last_batch_start_ = std::chrono::steady_clock::now();
  }
  batch.push_back(']');
  sink_.deliver(std::move(batch), [this] {
    std::lock_guard lock(mu_);
    in_flight_ = false;
    if (!queue_.empty()) schedule_flush_locked();
  });
}

}  // namespace pelorn::bridge
