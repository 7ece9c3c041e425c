#pragma once
// The two events of a session: its shell output and its status.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bridge/app_handle.hpp"
#include "ssh/error.hpp"

namespace pelorn::ssh {

// How much of a session's events is kept for a page that has not subscribed yet: the banner and
// first prompt come before the terminal pane exists, and a flood must not grow without bound.
inline constexpr size_t kHeldEventBytes = 1 << 20;

std::string data_event_name(std::string_view session_id);    // "ssh://data/<id>"
std::string status_event_name(std::string_view session_id);  // "ssh://status/<id>"

// {"message":…,"status":…}
std::string status_payload(std::string_view status, std::string_view message);

// Emission never fails a command: its outcome is dropped.
void emit_status(bridge::AppHandle& app, const std::string& event, std::string_view status, std::string_view message);
void emit_data(bridge::AppHandle& app, const std::string& event, std::span<const std::uint8_t> bytes);
// Emits the "error" status with the error's text and answers that text.
std::string emit_status_error(bridge::AppHandle& app, const std::string& event, const SshError& error);

}  // namespace pelorn::ssh
