#include "bridge/events.hpp"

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

uint32_t EventHub::listen(std::string event, uint64_t callback_id) {
  std::lock_guard lock(mu_);
  const uint32_t id = next_listener_id_++;
  auto& listeners = listeners_[event];
  listeners.push_back({id, callback_id});
  // What was held for this name goes to the first listener, ahead of anything emitted later.
  if (auto it = held_.find(event); it != held_.end()) {
    for (auto& payload : it->second.payloads) {
      queued_bytes_ += payload.size();
      queue_.push_back({event, listeners, std::move(payload)});
    }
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

bool EventHub::has_listeners(std::string_view event) const {
  std::lock_guard lock(mu_);
  return listeners_.find(event) != listeners_.end();
}

Result<void> EventHub::emit(std::string_view event, std::string payload_json) {
  if (!is_valid_event_name(event)) return fail("invalid event name: " + std::string(event));
  std::lock_guard lock(mu_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return {};  // nobody listens now; events are not kept for later
  queued_bytes_ += payload_json.size();
  queue_.push_back({std::string(event), it->second, std::move(payload_json)});
  schedule_flush_locked();
  return {};
}

Result<void> EventHub::emit_held(std::string_view event, std::string payload_json, size_t max_held_bytes) {
  if (!is_valid_event_name(event)) return fail("invalid event name: " + std::string(event));
  std::lock_guard lock(mu_);
  if (auto it = listeners_.find(event); it != listeners_.end()) {
    queued_bytes_ += payload_json.size();
    queue_.push_back({std::string(event), it->second, std::move(payload_json)});
    schedule_flush_locked();
    return {};
  }
  auto it = held_.find(event);
  if (it == held_.end()) it = held_.emplace(std::string(event), Held{}).first;
  Held& held = it->second;
  held.bytes += payload_json.size();
  held.payloads.push_back(std::move(payload_json));
  while (held.bytes > max_held_bytes && !held.payloads.empty()) {
    held.bytes -= held.payloads.front().size();
    held.payloads.pop_front();
  }
  return {};
}

void EventHub::drop_held(std::string_view event) {
  std::lock_guard lock(mu_);
  if (auto it = held_.find(event); it != held_.end()) held_.erase(it);
}

size_t EventHub::queued_bytes() const {
  std::lock_guard lock(mu_);
  return queued_bytes_;
}

void EventHub::schedule_flush_locked() {
  if (flush_scheduled_ || in_flight_) return;
  flush_scheduled_ = true;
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
    while (!queue_.empty() && (first || bytes + queue_.front().payload.size() <= kMaxBatchBytes)) {
      Pending p = std::move(queue_.front());
      queue_.pop_front();
      bytes += p.payload.size();
      queued_bytes_ -= p.payload.size();
      if (!first) batch.push_back(',');
      first = false;
      batch.push_back('[');
      append_json_string(batch, p.event);
      batch += ",[";
      for (size_t i = 0; i < p.listeners.size(); ++i) {
        if (i) batch.push_back(',');
        batch += "[" + std::to_string(p.listeners[i].id) + "," + std::to_string(p.listeners[i].callback_id) + "]";
      }
      batch += "],";
      batch += p.payload;
      batch.push_back(']');
    }
    in_flight_ = true;
  }
  batch.push_back(']');
  sink_.deliver(std::move(batch), [this] {
    std::lock_guard lock(mu_);
    in_flight_ = false;
    if (!queue_.empty()) schedule_flush_locked();
  });
}

}  // namespace pelorn::bridge
