#pragma once
// The page's named text settings, one key at a time; every call is one statement.
#include <optional>
#include <string>
#include <vector>

#include "bridge/command_table.hpp"
#include "storage/error.hpp"
#include "storage/settings.hpp"
#include "util/result.hpp"

namespace pelorn::commands {

Result<std::optional<std::string>, storage::StorageError> settings_get(bridge::CommandContext& ctx, std::string key);
Result<std::vector<storage::Setting>, storage::StorageError> settings_get_all(bridge::CommandContext& ctx);
Result<void, storage::StorageError> settings_set(bridge::CommandContext& ctx, std::string key, std::string value);
Result<void, storage::StorageError> settings_delete(bridge::CommandContext& ctx, std::string key);

void register_settings_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
