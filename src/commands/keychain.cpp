#include "commands/keychain.hpp"

#include "storage/store_thread.hpp"

namespace pelorn::commands {

Result<void> keychain_verify(bridge::CommandContext& ctx) {
  auto verified = storage::verify_keychain_again(ctx.state);
  if (!verified) return fail(verified.error().text());
  return {};
}

asio::awaitable<storage::SecurityStatus> security_status(bridge::CommandContext& ctx) {
  state::AppState& state = ctx.state;
  // Until the start's check has answered, it is waited for where it runs; after that the status
  // is known at once, even while Verify waits on the store.
  if (!storage::store_checked())
    co_return co_await storage::on_store_thread([&state] { return storage::security_status(state); });
  co_return storage::security_status(state);
}

void register_keychain_commands(bridge::CommandTable& table) {
  // On the store's thread: what it writes once the store works again comes after the saves and
  // removals sent before it.
  table.add(bridge::serial_command("keychain_verify", storage::store_thread(), &keychain_verify));
}

void register_security_status_command(bridge::CommandTable& table) {
  table.add(bridge::async_command("security_status", &security_status));
}

}  // namespace pelorn::commands
