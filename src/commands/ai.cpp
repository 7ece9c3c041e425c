/*
 * Connects the functions of the ai namespace to the command table, so that each can be called by
 * name with named arguments. The provider record commands and the danger check pass straight
 * through to one ai call. The two questions await the default provider and send the answer as an
 * event whose name ends in the request id, leaving the command's own result empty. Both provider
 * tests build their request with test_chat; the one by id first reads the stored row and resolves
 * its key. Registration at the end settles which commands run synchronously, on the store's thread
 * or as coroutines.
 */
#include "commands/ai.hpp"

#include "ai/chat.hpp"
#include "ai/providers.hpp"
#include "state/app_state.hpp"
#include "storage/store_thread.hpp"

namespace pelorn::commands {

namespace {

// What a provider test asks: short, so a test costs next to nothing.
constexpr std::int32_t kTestMaxTokens = 64;
constexpr const char* kTestSystem = "Reply with exactly: OK";
constexpr const char* kTestUser = "Test connection";

// Takes the model before the base URL, the reverse of ai_provider_test_direct's parameters. The
// first three arguments are all strings, so the compiler does not notice two of them swapped.
ai::ChatRequest test_chat(std::string provider_type, std::string api_key, std::string model,
                          std::optional<std::string> base_url) {
  ai::ChatRequest chat;
  chat.max_tokens = kTestMaxTokens;
  chat.provider_type = std::move(provider_type);
  chat.api_key = std::move(api_key);
  chat.model = std::move(model);
  chat.system_text = kTestSystem;
  chat.user_text = kTestUser;
  chat.base_url = std::move(base_url);
  return chat;
}

}  // namespace

Result<std::vector<ai::AiProvider>> ai_provider_list(bridge::CommandContext& ctx) {
  return ai::list_providers(ctx.state);
}

Result<ai::AiProvider> ai_provider_add(bridge::CommandContext& ctx, ai::ProviderInput input) {
  return ai::add_provider(ctx.state, input);
}

Result<void> ai_provider_update(bridge::CommandContext& ctx, std::string id, ai::ProviderInput input) {
  return ai::update_provider(ctx.state, id, input);
}

Result<void> ai_provider_delete(bridge::CommandContext& ctx, std::string id) {
  return ai::delete_provider(ctx.state, id);
}

Result<void> ai_provider_set_default(bridge::CommandContext& ctx, std::string id) {
  return ai::set_default_provider(ctx.state, id);
}

// The context stays unnamed because the check needs the command text alone. The return type is no
// Result, so this command has no error to hand back.
ai::DangerCheckResult ai_check_danger(bridge::CommandContext&, std::string command) {
  return ai::check_danger(command);
}

asio::awaitable<Result<void>> ai_explain_command(bridge::CommandContext& ctx, std::string command,
                                                 std::string request_id) {
  auto answer = co_await ai::ask_default_provider(ctx.state, ai::explain_prompt(command));
  if (!answer) co_return fail(std::move(answer).error());
  // An event name the bridge refuses loses the answer; the command still succeeds.
  (void)ctx.app.emit("ai://explain/" + request_id, ai::explain_event(*answer));
  co_return Result<void>();
}

asio::awaitable<Result<void>> ai_nl2cmd(bridge::CommandContext& ctx, std::string description,
                                        ai::NlContext context, std::string request_id) {
  auto answer = co_await ai::ask_default_provider(ctx.state, ai::nl2cmd_prompt(description, context));
  if (!answer) co_return fail(std::move(answer).error());
  (void)ctx.app.emit("ai://nl2cmd/" + request_id, ai::nl2cmd_event(*answer));
  co_return Result<void>();
}

Result<std::string> ai_provider_get_key(bridge::CommandContext& ctx, std::string provider_id) {
  return ai::provider_key(ctx.state, provider_id);
}

asio::awaitable<Result<std::string>> ai_provider_test(bridge::CommandContext& ctx, std::string id) {
  struct Stored {
    ai::ProviderKeySource key;
    std::string provider_type;
    std::optional<std::string> api_base_url;
    std::string model;
  };
  // Declared outside the block below so that the row's values outlive the lock. The lock has to be
  // gone before the first co_await, or the database would stay locked while the key and the
  // provider's reply are awaited.
  std::optional<Stored> stored;
  {
    auto lock = ctx.state.lock_db();
    auto row = lock.db().query_one(
        "SELECT provider_type, api_key_enc, api_base_url, model, name, api_key_keychain_id IS NOT NULL\n"
        "                 FROM ai_providers WHERE id = ?1",
        {id}, [&](const storage::Row& r) {
          // Filled by position, not in the order of the SELECT: the inner braces take the id, then
          // columns 4, 0, 5 and 1 for the key source. A change to the column list means
          // renumbering these indexes.
          return Stored{{id, r.text(4), r.text(0), r.int64(5) != 0, r.optional_blob(1)}, r.text(0), r.optional_text(2),
                        r.text(3)};
        });
    if (!row) co_return fail(row.error().text());
    stored = std::move(row).value();
  }
  auto key = co_await ai::resolve_api_key(ctx.state, stored->key);
  if (!key) co_return fail(std::move(key).error());
  // The row's fields can be moved out because the key source was used above and nothing reads them
  // afterwards.
  co_return co_await ai::call_ai_provider(
      ctx.state, test_chat(std::move(stored->provider_type), std::move(key).value(), std::move(stored->model),
                           std::move(stored->api_base_url)));
}

// Tests the settings as passed in and reads no stored row here, so they need not be saved first.
asio::awaitable<Result<std::string>> ai_provider_test_direct(bridge::CommandContext& ctx, std::string provider_type,
                                                             std::string api_key,
                                                             std::optional<std::string> api_base_url,
                                                             std::string model) {
  // An exact comparison, made before a request is built or the provider is called.
  if (provider_type == "local") co_return fail("Local AI provider doesn't require connection test");
  co_return co_await ai::call_ai_provider(
      ctx.state, test_chat(std::move(provider_type), std::move(api_key), std::move(model), std::move(api_base_url)));
}

void register_ai_commands(bridge::CommandTable& t) {
  using bridge::async_command;
  using bridge::serial_command;
  using bridge::sync_command;
  t.add(sync_command("ai_provider_list", &ai_provider_list));
  // The key's commands read or write secrets: on the store's thread, in the order they came.
  const auto& store = storage::store_thread();
  t.add(serial_command("ai_provider_add", store, &ai_provider_add, "input"));
  t.add(serial_command("ai_provider_update", store, &ai_provider_update, "id", "input"));
  t.add(serial_command("ai_provider_delete", store, &ai_provider_delete, "id"));
  t.add(sync_command("ai_provider_set_default", &ai_provider_set_default, "id"));
  t.add(sync_command("ai_check_danger", &ai_check_danger, "command"));
  t.add(async_command("ai_explain_command", &ai_explain_command, "command", "requestId"));
  t.add(async_command("ai_nl2cmd", &ai_nl2cmd, "description", "context", "requestId"));
  t.add(serial_command("ai_provider_get_key", store, &ai_provider_get_key, "providerId"));
  t.add(async_command("ai_provider_test", &ai_provider_test, "id"));
  // The names stand in the order of the function's parameters after the context, apiBaseUrl before
  // model; keep the two in step.
  t.add(async_command("ai_provider_test_direct", &ai_provider_test_direct, "providerType", "apiKey", "apiBaseUrl",
                      "model"));
}

}  // namespace pelorn::commands
