#pragma once
// The credential store as the page sees it: an explicit verification and the security status.
// Both wait for the store on its own thread, never on the main thread or a shared one.
#include <asio/awaitable.hpp>

#include "bridge/command_table.hpp"
#include "storage/keychain_check.hpp"
#include "util/result.hpp"

namespace pelorn::commands {

// null once the store answers (also when the verification entry is missing); the failure's text
// otherwise. Checks again rather than repeating an earlier failure.
Result<void> keychain_verify(bridge::CommandContext& ctx);
// Waits for the start's check of the store.
asio::awaitable<storage::SecurityStatus> security_status(bridge::CommandContext& ctx);

// The two sit at different places of the command table, so each registers on its own.
void register_keychain_commands(bridge::CommandTable& table);         // keychain_verify
void register_security_status_command(bridge::CommandTable& table);   // security_status

}  // namespace pelorn::commands
