#pragma once
// Reading a provider's answer: the request styles the providers speak, and how each one's reply
// becomes the answer text or the failure the user sees. Pure: no network, no state.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace pelorn::ai {

enum class RequestStyle {
  ChatCompletions,  // bearer token; choices[0].message.content
  Messages,         // API-key and version headers; content[0].text
  GenerateContent,  // API-key header; candidates[0].content.parts[0].text
  Generate,         // no authentication; response
  LocalEngine,      // the local engine's chat completions on its loopback port
};

// A reply with a 2xx status answers with the text at the style's answer path ("" when there is no
// text there), unless it is not JSON ("error decoding response body") or, in every style but
// Generate, carries error.message as a string, which is then the failure. Any other status fails:
// with the reply's error.message, else its error text, else "HTTP status {status} for url ({url})".
Result<std::string> read_reply(RequestStyle style, long status, std::string_view body, std::string_view shown_url);

}  // namespace pelorn::ai
