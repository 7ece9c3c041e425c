#include "ai/chat.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/provider_records.hpp"
#include "local_ai/server.hpp"
#include "state/app_state.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace pelorn::ai {

namespace {

using nlohmann::json;

constexpr std::string_view kEngineNotRunning = "Local AI engine is not running. Start it first.";
// An engine that listens before its model has loaded answers 503 "Loading model" meanwhile; a
// request that meets it waits, asking the engine's health this often, as long as the page's
// engine steps wait for a model.
constexpr std::chrono::milliseconds kLoadPoll{500};
constexpr std::chrono::seconds kLoadLimit{300};
constexpr std::chrono::seconds kHealthTimeout{5};

const util::log::Logger& logger() {
  static const auto l = util::log::get("pelorn::ai::chat");
  return l;
}

json message(const std::string& content, std::string_view role) {
  json m = json::object();
  m["content"] = content;
  m["role"] = role;
  return m;
}

json parts(const std::string& text) {
  json part = json::object();
  part["text"] = text;
  return json{{"parts", json::array({part})}};
}

// The engine we started, when it serves; otherwise a state it left behind (an engine that ended,
// a port another program took) is cleared, and nothing is sent to that port.
asio::awaitable<std::optional<local_ai::EngineEndpoint>> engine_to_ask(state::AppState& state) {
  std::optional<std::uint32_t> stale_pid;
  {
    auto engine = co_await state.local_ai().read();
    auto found = co_await util::on_blocking_pool([&engine] { return local_ai::serving_engine(*engine); });
    if (found) co_return found;
    stale_pid = engine->pid;
  }
  if (!stale_pid) co_return std::nullopt;
  auto engine = co_await state.local_ai().write();
  // A start may have replaced it meanwhile.
  if (engine->pid != stale_pid)
    co_return co_await util::on_blocking_pool([&engine] { return local_ai::serving_engine(*engine); });
  logger().warn("the local engine (pid {}) no longer serves its port; forgetting it", *stale_pid);
  (void)co_await local_ai::stop(*engine);
  co_return std::nullopt;
}

bool still_loading(const util::http::Response& reply) {
  if (reply.head.status != 503) return false;
  auto body = json::parse(reply.body, nullptr, false);
  return body.is_object() && body.contains("error") && body["error"].is_object() &&
         body["error"].value("message", std::string()) == "Loading model";
}

// Waits until the engine's health says its model has loaded. Fails with the text the user sees
// when the engine goes away or takes longer than the page would wait.
asio::awaitable<Result<void>> wait_for_model(state::AppState& state) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kLoadLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(kLoadPoll);
    co_await pause.async_wait(asio::use_awaitable);
    auto engine = co_await engine_to_ask(state);
    if (!engine) co_return fail(std::string(kEngineNotRunning));
    util::http::Request health;
    health.url = "http://127.0.0.1:" + std::to_string(engine->port) + "/health";
    health.connect_timeout = kHealthTimeout;
    health.deadline = kHealthTimeout;
    auto answer = co_await util::http::fetch(std::move(health), 64 * 1024);
    if (answer && answer->head.success()) co_return Result<void>{};
  }
  co_return fail(fmt::format("Model did not load after {} seconds. The model file may be corrupted or too large for "
                             "your system.",
                             kLoadLimit.count()));
}

}  // namespace

RequestStyle style_of(std::string_view provider_type) {
  switch (parse_provider_type(provider_type)) {
    case ProviderType::Claude: return RequestStyle::Messages;
    case ProviderType::Gemini: return RequestStyle::GenerateContent;
    case ProviderType::Ollama: return RequestStyle::Generate;
    case ProviderType::Local: return RequestStyle::LocalEngine;
    default: return RequestStyle::ChatCompletions;
  }
}

std::string_view default_base(std::string_view provider_type) {
  switch (parse_provider_type(provider_type)) {
    case ProviderType::Claude: return "https://api.anthropic.com/v1";
    case ProviderType::Gemini: return "https://generativelanguage.googleapis.com";
    case ProviderType::DeepSeek: return "https://api.deepseek.com/v1";
    case ProviderType::Ollama: return "http://localhost:11434";
    case ProviderType::Grok: return "https://api.x.ai/v1";
    case ProviderType::Mistral: return "https://api.mistral.ai/v1";
    case ProviderType::Glm: return "https://open.bigmodel.cn/api/paas/v4";
    case ProviderType::MiniMax: return "https://api.minimax.chat/v1";
    case ProviderType::Doubao: return "https://ark.cn-beijing.volces.com/api/v3";
    case ProviderType::Local: return "";
    case ProviderType::OpenAi:
    case ProviderType::Custom: break;
  }
  return "https://api.openai.com/v1";
}

util::http::Request chat_request(RequestStyle style, std::string_view base, const ChatRequest& chat,
                                 const ChatLimits& limits) {
  util::http::Request r;
  r.method = util::http::Method::Post;
  r.redirects = util::http::RedirectPolicy::none();
  r.connect_timeout = limits.connect;
  r.deadline = limits.deadline;
  r.redact_url = true;
  r.url = base;
  const std::int32_t max_tokens = chat.max_tokens.value_or(kDefaultMaxTokens);
  // nlohmann's objects keep their members sorted by name, as the APIs' examples write them.
  json body = json::object();
  switch (style) {
    case RequestStyle::ChatCompletions:
    case RequestStyle::LocalEngine:
      r.url += style == RequestStyle::LocalEngine ? "/v1/chat/completions" : "/chat/completions";
      // The engine is given its key at each start; without one (none was made) it asks for none.
      if (style == RequestStyle::ChatCompletions || !chat.api_key.empty())
        r.headers.push_back({"Authorization", "Bearer " + chat.api_key});
      body["max_tokens"] = max_tokens;
      body["messages"] = json::array({message(chat.system_text, "system"), message(chat.user_text, "user")});
      body["model"] = chat.model;
      break;
    case RequestStyle::Messages:
      r.url += "/messages";
      r.headers.push_back({"x-api-key", chat.api_key});
      r.headers.push_back({"anthropic-version", "2023-06-01"});
      body["max_tokens"] = max_tokens;
      body["messages"] = json::array({message(chat.user_text, "user")});
      body["model"] = chat.model;
      body["system"] = chat.system_text;
      break;
    case RequestStyle::GenerateContent:
      // The key travels in a header, not in the query, where proxies and servers would log it.
      r.url += "/v1beta/models/" + chat.model + ":generateContent";
      r.headers.push_back({"x-goog-api-key", chat.api_key});
      body["contents"] = json::array({parts(chat.user_text)});
      body["system_instruction"] = parts(chat.system_text);
      break;
    case RequestStyle::Generate:
      r.url += "/api/generate";
      body["model"] = chat.model;
      body["prompt"] = chat.system_text + "\n\n" + chat.user_text;
      body["stream"] = false;
      break;
  }
  r.headers.push_back({"content-type", "application/json"});
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

asio::awaitable<Result<std::string>> call_ai_provider(state::AppState& state, ChatRequest chat, ChatLimits limits) {
  const RequestStyle style = style_of(chat.provider_type);
  std::string base;
  if (style == RequestStyle::LocalEngine) {
    auto engine = co_await engine_to_ask(state);
    if (!engine) co_return fail(std::string(kEngineNotRunning));
    base = "http://127.0.0.1:" + std::to_string(engine->port);
    chat.api_key = engine->api_key;
  } else if (chat.base_url) {
    base = *chat.base_url;
  } else {
    base = default_base(chat.provider_type);
  }
  auto request = chat_request(style, base, chat, limits);
  const std::string shown_url = util::http::url_for_errors(request.url);
  auto reply = co_await util::http::fetch(request, kMaxReplyBytes);
  if (style == RequestStyle::LocalEngine && reply && still_loading(*reply)) {
    logger().info("the local engine is still loading its model; waiting");
    if (auto loaded = co_await wait_for_model(state); !loaded) co_return fail(std::move(loaded).error());
    // Sent again only to the engine that was asked first.
    auto engine = co_await engine_to_ask(state);
    if (!engine || "http://127.0.0.1:" + std::to_string(engine->port) != base || engine->api_key != chat.api_key)
      co_return fail(std::string(kEngineNotRunning));
    reply = co_await util::http::fetch(std::move(request), kMaxReplyBytes);
  }
  if (!reply) co_return fail(reply.error().text());
  logger().debug("provider answered with status {}", reply->head.status);
  co_return read_reply(style, reply->head.status, reply->body, shown_url);
}

}  // namespace pelorn::ai
