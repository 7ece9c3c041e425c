#include "commands/keychain.hpp"

#include "util/runtime.hpp"

namespace pelorn::commands {

asio::awaitable<Result<void>> keychain_verify(bridge::CommandContext& ctx) {
  state::AppState& state = ctx.state;
  auto verified =
      co_await util::on_blocking_pool([&state] { return storage::verify_keychain_again(state); });
  if (!verified) co_return fail(verified.error().text());
  co_return Result<void>();
}

asio::awaitable<storage::SecurityStatus> security_status(bridge::CommandContext& ctx) {
  state::AppState& state = ctx.state;
  co_return co_await util::on_blocking_pool([&state] { return storage::security_status(state); });
}

void register_keychain_commands(bridge::CommandTable& table) {
  table.add(bridge::async_command("keychain_verify", &keychain_verify));
}

void register_security_status_command(bridge::CommandTable& table) {
  table.add(bridge::async_command("security_status", &security_status));
}

}  // namespace pelorn::commands
