#pragma once
// The wire form between the injected page client and the native side of the bridge. The page
// posts {"cmd": name, "args": value} as JSON text, followed by the base64 of each byte array it
// packed, each after the separator kPackedSeparator (the text refers to them as {"$bytes": i}; a
// control character, so it can stand neither in JSON text nor in base64). A large byte array is
// staged instead (see byte_stage.hpp): its part is kStagedMark and the token. The answer is one
// string whose first character says success ("1" + the reply's JSON text, "2" + the base64 of a
// reply of bytes, or "3" + the token of a large one, staged) or failure ("0" + the error text).
// Keeping failures inside the string keeps WebKit's own error objects out of the page's promise
// rejections. (An ArrayBuffer or typed array, as a reply value or inside a message, reaches the
// other side as an empty object: this WebKit passes strings, numbers and plain containers only.)
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_table.hpp"

namespace pelorn::platform::linux_shell {

inline constexpr std::string_view kInvalidMessage = "invalid IPC message";
inline constexpr char kPackedSeparator = '\x1e';
inline constexpr char kStagedMark = '@';  // no base64 character
inline constexpr char kStagedAnswer = '3';
// Reply bytes from this size on are staged rather than packed into the answer.
inline constexpr size_t kStagedFrom = size_t{1} << 20;

struct IpcMessage {
  std::string cmd;
  // The sender's own text of the arguments, untouched: the argument decoder must see key order
  // and repeated keys exactly as the page wrote them. "{}" when the page sent no arguments.
  std::string args_json;
  bridge::PackedBytes packed;
};

// Hands over the staged bytes of a token; nullopt for one unknown or not yet complete.
using TakeStaged = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view token)>;

// nullopt for anything but a JSON object with a string "cmd" and at most one "cmd" and "args",
// followed by packed byte arrays that are base64 or tokens that `take_staged` knows.
std::optional<IpcMessage> parse_ipc_message(std::string_view text, const TakeStaged& take_staged = {});

std::string encode_ipc_answer(bridge::Answer answer);

}  // namespace pelorn::platform::linux_shell
