/*
 * Each command is an ordinary function that takes the bridge's context first and its other
 * arguments by value. The return type shows how it answers: a Result at once, a bare value where
 * no error is reported, or an awaitable where a provider's reply is waited for. The thread it runs
 * on is not visible here, as that is chosen at registration.
 */
#pragma once
// The AI assistant's commands: provider records and keys, the dangerous-command check, the two
// questions to the default provider (answered by event) and the provider tests.
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/assist.hpp"
#include "ai/danger.hpp"
#include "ai/provider_records.hpp"
#include "bridge/command_table.hpp"
#include "util/result.hpp"

namespace pelorn::commands {

Result<std::vector<ai::AiProvider>> ai_provider_list(bridge::CommandContext& ctx);
Result<ai::AiProvider> ai_provider_add(bridge::CommandContext& ctx, ai::ProviderInput input);
Result<void> ai_provider_update(bridge::CommandContext& ctx, std::string id, ai::ProviderInput input);
Result<void> ai_provider_delete(bridge::CommandContext& ctx, std::string id);
Result<void> ai_provider_set_default(bridge::CommandContext& ctx, std::string id);
ai::DangerCheckResult ai_check_danger(bridge::CommandContext& ctx, std::string command);
// The coroutine's frame owns the by-value strings across a suspension but holds only a reference
// to ctx, so the context must outlive the awaited call. The same goes for the other awaitable
// commands below.
asio::awaitable<Result<void>> ai_explain_command(bridge::CommandContext& ctx, std::string command,
                                                 std::string request_id);
asio::awaitable<Result<void>> ai_nl2cmd(bridge::CommandContext& ctx, std::string description,
                                        ai::NlContext context, std::string request_id);
Result<std::string> ai_provider_get_key(bridge::CommandContext& ctx, std::string provider_id);
asio::awaitable<Result<std::string>> ai_provider_test(bridge::CommandContext& ctx, std::string id);
asio::awaitable<Result<std::string>> ai_provider_test_direct(bridge::CommandContext& ctx, std::string provider_type,
                                                             std::string api_key,
                                                             std::optional<std::string> api_base_url,
                                                             std::string model);

// Adds every command declared above; a new one also needs its own entry there.
void register_ai_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
