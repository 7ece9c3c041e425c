#include "ai/assist.hpp"

#include <fmt/format.h>

#include "ai/providers.hpp"
#include "bridge/json_writer.hpp"
#include "state/app_state.hpp"
#include "util/white_space.hpp"

namespace pelorn::ai {

namespace {

constexpr const char* kExplainSystem =
    "You are a command-line expert. Explain what the given shell command does, step by step. Be concise and "
    "clear. Use the user's language.";
constexpr const char* kNl2cmdSystem =
    "You are a shell command expert. Convert the user's natural language description into a shell command.\n"
    "Context: OS={}, Shell={}, CWD={}\n"
    "Rules:\n"
    "- Output ONLY the command, no explanation\n"
    "- If multiple commands are needed, join with && or ;\n"
    "- Use common, portable commands when possible";

struct DefaultProvider {
  ProviderKeySource key;
  std::string provider_type;
  std::optional<std::string> api_base_url;
  std::string model;
};

}  // namespace

Prompt explain_prompt(const std::string& command) {
  return {kExplainSystem, "Explain this command:\n```\n" + command + "\n```"};
}

Prompt nl2cmd_prompt(const std::string& description, const NlContext& context) {
  return {fmt::format(kNl2cmdSystem, context.os.value_or("Linux"), context.shell.value_or("bash"),
                      context.cwd.value_or("~")),
          description};
}

asio::awaitable<Result<std::string>> ask_default_provider(state::AppState& state, Prompt prompt, ChatLimits limits) {
  std::optional<DefaultProvider> provider;
  {
    auto lock = state.lock_db();
    auto row = lock.db().query_one(
        "SELECT id, provider_type, api_key_enc, api_base_url, model, name, api_key_keychain_id IS NOT NULL\n"
        "                 FROM ai_providers WHERE is_default = 1 LIMIT 1",
        {}, [](const storage::Row& r) {
          return DefaultProvider{{r.text(0), r.text(5), r.text(1), r.int64(6) != 0, r.optional_blob(2)},
                                 r.text(1),
                                 r.optional_text(3),
                                 r.text(4)};
        });
    if (row) provider = std::move(row).value();
  }
  if (!provider) co_return fail("no default AI provider configured");
  auto key = co_await resolve_api_key(state, provider->key);
  if (!key) co_return fail(std::move(key).error());
  ChatRequest chat;
  chat.provider_type = std::move(provider->provider_type);
  chat.api_key = std::move(key).value();
  chat.model = std::move(provider->model);
  chat.system_text = std::move(prompt.system_text);
  chat.user_text = std::move(prompt.user_text);
  chat.base_url = std::move(provider->api_base_url);
  co_return co_await call_ai_provider(state, std::move(chat), limits);
}

std::string explain_event(const std::string& answer) {
  bridge::JsonWriter w;
  w.begin_object().field("done", true).field("text", answer).end_object();
  return std::move(w).str();
}

std::string nl2cmd_event(const std::string& answer) {
  bridge::JsonWriter w;
  w.begin_object().field("command", util::trim_white_space(answer)).field("done", true).end_object();
  return std::move(w).str();
}

}  // namespace pelorn::ai

namespace pelorn::bridge {

Result<ai::NlContext> Decode<ai::NlContext>::from(const JValue& v) {
  using ai::NlContext;
  return read_record<NlContext>(v, "NlContext", optional_field("os", &NlContext::os),
                                optional_field("shell", &NlContext::shell), optional_field("cwd", &NlContext::cwd));
}

}  // namespace pelorn::bridge
