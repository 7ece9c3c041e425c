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

std::string bytes_payload(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  char digits[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    unsigned v = bytes[i];
    int n = 0;
    if (v >= 100) digits[n++] = char('0' + v / 100);
    if (v >= 10) digits[n++] = char('0' + v / 10 % 10);
    digits[n++] = char('0' + v % 10);
    out.append(digits, n);
  }
  out.push_back(']');
  return out;
}

void emit_status(bridge::AppHandle& app, const std::string& event, std::string_view status, std::string_view message) {
  (void)app.emit_held(event, status_payload(status, message), kHeldEventBytes);
}

void emit_data(bridge::AppHandle& app, const std::string& event, std::span<const std::uint8_t> bytes) {
  (void)app.emit_held(event, bytes_payload(bytes), kHeldEventBytes);
}

std::string emit_status_error(bridge::AppHandle& app, const std::string& event, const SshError& error) {
  emit_status(app, event, "error", error.text());
  return error.text();
}

}  // namespace pelorn::ssh
