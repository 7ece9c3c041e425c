#include "commands/keychain.hpp"

namespace pelorn::commands {

Result<void> keychain_verify(bridge::CommandContext& ctx) {
  if (auto verified = storage::verify_keychain_again(ctx.state); !verified) return fail(verified.error().text());
  return {};
}

storage::SecurityStatus security_status(bridge::CommandContext& ctx) { return storage::security_status(ctx.state); }

void register_keychain_commands(bridge::CommandTable& table) {
  table.add(bridge::sync_command("keychain_verify", &keychain_verify));
}

void register_security_status_command(bridge::CommandTable& table) {
  table.add(bridge::sync_command("security_status", &security_status));
}

}  // namespace pelorn::commands
