#pragma once
// The assistant's two questions to the user's default provider: explain a shell command, and turn
// a sentence into one. Prompts, the default provider and the answer events.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "ai/chat.hpp"
#include "bridge/args.hpp"
#include "util/result.hpp"

namespace pelorn::state {
class AppState;
}

namespace pelorn::ai {

// Where the sentence's command will run; an absent member takes "Linux", "bash" or "~".
struct NlContext {
  std::optional<std::string> os;
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
};

struct Prompt {
  std::string system_text;
  std::string user_text;
};

Prompt explain_prompt(const std::string& command);
Prompt nl2cmd_prompt(const std::string& description, const NlContext& context);

// Asks the first provider marked default, with its stored key, for an answer to `prompt` (4096
// tokens, no temperature). No default, or a default that cannot be read: "no default AI provider
// configured".
asio::awaitable<Result<std::string>> ask_default_provider(state::AppState& state, Prompt prompt,
                                                          ChatLimits limits = {});

// The answer events' payloads: {"done":true,"text":…} with the answer as it came, and
// {"command":…,"done":true} with it trimmed of Unicode white space.
std::string explain_event(const std::string& answer);
std::string nl2cmd_event(const std::string& answer);

}  // namespace pelorn::ai

namespace pelorn::bridge {

template <>
struct Decode<ai::NlContext> {
  static Result<ai::NlContext> from(const JValue& v);
};

}  // namespace pelorn::bridge
