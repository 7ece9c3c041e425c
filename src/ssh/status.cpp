/*
 * Names a session's two events, builds the status payload and emits both kinds through the app
 * handle's held emission, passing kHeldEventBytes as the limit.
 */
#include "ssh/status.hpp"

#include "bridge/json_writer.hpp"

namespace pelorn::ssh {

std::string data_event_name(std::string_view session_id) { return "ssh://data/" + std::string(session_id); }
std::string status_event_name(std::string_view session_id) { return "ssh://status/" + std::string(session_id); }

std::string status_payload(std::string_view status, std::string_view message) {
  bridge::JsonWriter w;
  w.begin_object().key("message").value(message).key("status").value(status).end_object();
  return std::move(w).str();
}

void emit_status(bridge::AppHandle& app, const std::string& event, std::string_view status, std::string_view message) {
  (void)app.emit_held(event, status_payload(status, message), kHeldEventBytes);
}

// Shell output goes out as raw bytes, not through the JSON writer, because it need not be valid
// UTF-8 and a chunk may end inside a character.
void emit_data(bridge::AppHandle& app, const std::string& event, std::span<const std::uint8_t> bytes) {
  (void)app.emit_held_bytes(event, bytes, kHeldEventBytes);
}

std::string emit_status_error(bridge::AppHandle& app, const std::string& event, const SshError& error) {
  emit_status(app, event, "error", error.text());
  return error.text();
}

}  // namespace pelorn::ssh
