#pragma once
// The master-password commands. The page has no view for them; they are reached through the
// bridge only. Each derivation of a key (64 MiB Argon2id) runs on the calling thread, outside the
// database lock.
#include <string>

#include "bridge/command_table.hpp"
#include "util/result.hpp"

namespace pelorn::commands {

Result<bool> master_password_exists(bridge::CommandContext& ctx);
// Creates the master password and leaves it unlocked.
Result<void> master_password_set(bridge::CommandContext& ctx, std::string password);
// true (and unlocked) for the right password; false leaves a key already held in place.
Result<bool> master_password_verify(bridge::CommandContext& ctx, std::string password);
// Proves the old password by itself, re-seals every legacy credential under the new one and
// leaves it unlocked.
Result<void> master_password_change(bridge::CommandContext& ctx, std::string old_password,
                                    std::string new_password);
// Forgets the key; a no-op when nothing is unlocked.
void master_password_lock(bridge::CommandContext& ctx);

void register_master_password_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
