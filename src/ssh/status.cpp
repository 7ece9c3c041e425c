#include "ssh/status.hpp"

#include <cstring>

#include "bridge/json_writer.hpp"

namespace pelorn::ssh {

std::string data_event_name(std::string_view session_id) { return "ssh://data/" + std::string(session_id); }
std::string status_event_name(std::string_view session_id) { return "ssh://status/" + std::string(session_id); }

std::string status_payload(std::string_view status, std::string_view message) {
  bridge::JsonWriter w;
  w.begin_object().key("message").value(message).key("status").value(status).end_object();
  return std::move(w).str();
}

namespace {

// Every byte's decimal text with the comma that follows it, looked up instead of computed: the
// whole of a terminal flood passes through here.
struct ByteTexts {
  char text[256][4];
  std::uint8_t length[256];
  constexpr ByteTexts() : text{}, length{} {
    for (unsigned v = 0; v < 256; ++v) {
      unsigned n = 0;
      if (v >= 100) text[v][n++] = char('0' + v / 100);
      if (v >= 10) text[v][n++] = char('0' + v / 10 % 10);
      text[v][n++] = char('0' + v % 10);
      text[v][n++] = ',';
      length[v] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr ByteTexts kByteTexts;

}  // namespace

std::string bytes_payload(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return "[]";
  std::string out(bytes.size() * 4 + 1, '\0');
  char* at = out.data();
  *at++ = '[';
  for (std::uint8_t b : bytes) {
    // Four bytes are always copied; the next write lands right after the real length.
    std::memcpy(at, kByteTexts.text[b], 4);
    at += kByteTexts.length[b];
  }
  at[-1] = ']';  // in place of the last comma
  out.resize(static_cast<size_t>(at - out.data()));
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
