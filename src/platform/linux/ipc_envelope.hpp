#pragma once
// The wire form between the injected page client and the native side of the bridge. The page
// posts {"cmd": name, "args": value} as JSON text, followed by the base64 of each byte array it
// packed, each after the separator kPackedSeparator (the text refers to them as {"$bytes": i}; a
// control character, so it can stand neither in JSON text nor in base64). The answer is one
// string whose first character says success ("1" + the reply's JSON text, or "2" + the base64 of
// a reply of bytes) or failure ("0" + the error text). Keeping failures inside the string keeps
// WebKit's own error objects out of the page's promise rejections. (A reply value that is an
// ArrayBuffer reaches the page as an empty object: this WebKit passes strings, numbers and plain
// containers only.)
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command_table.hpp"

namespace pelorn::platform::linux_shell {

inline constexpr std::string_view kInvalidMessage = "invalid IPC message";
inline constexpr char kPackedSeparator = '\x1e';

struct IpcMessage {
  std::string cmd;
  // The sender's own text of the arguments, untouched: the argument decoder must see key order
  // and repeated keys exactly as the page wrote them. "{}" when the page sent no arguments.
  std::string args_json;
  bridge::PackedBytes packed;
};

// nullopt for anything but a JSON object with a string "cmd" and at most one "cmd" and "args",
// followed by packed byte arrays that are base64.
std::optional<IpcMessage> parse_ipc_message(std::string_view text);

std::string encode_ipc_answer(bridge::Answer answer);

}  // namespace pelorn::platform::linux_shell
