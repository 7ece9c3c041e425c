#pragma once
// The server catalogue's commands: servers, groups and a server's stored credentials.
#include <string>
#include <vector>

#include "bridge/command_table.hpp"
#include "storage/catalogue_records.hpp"
#include "storage/error.hpp"
#include "storage/secret_store.hpp"

namespace pelorn::commands {

// A save fails on the database, on the credential store when key text cannot be kept there, or on
// what it was given: a text or port a backup could not carry back, a group under its own subgroup.
struct CatalogueError {
  std::string message;
  std::string text() const { return message; }
};

storage::StorageResult<std::vector<storage::Server>> server_list(bridge::CommandContext& ctx);
Result<storage::Server, CatalogueError> server_create(bridge::CommandContext& ctx, storage::ServerInput input);
Result<storage::Server, CatalogueError> server_update(bridge::CommandContext& ctx, std::string id,
                                                      storage::ServerInput input);
storage::StorageResult<void> server_delete(bridge::CommandContext& ctx, std::string id);
storage::StorageResult<storage::ServerCredentials> server_get_credentials(bridge::CommandContext& ctx, std::string id);
storage::StorageResult<void> server_touch(bridge::CommandContext& ctx, std::string id);
storage::StorageResult<void> server_reorder(bridge::CommandContext& ctx, std::vector<storage::ReorderItem> orders);

storage::StorageResult<std::vector<storage::Group>> group_list(bridge::CommandContext& ctx);
Result<storage::Group, CatalogueError> group_create(bridge::CommandContext& ctx, storage::GroupInput input);
Result<storage::Group, CatalogueError> group_update(bridge::CommandContext& ctx, std::string id,
                                                    storage::GroupInput input);
storage::StorageResult<void> group_delete(bridge::CommandContext& ctx, std::string id);
storage::StorageResult<void> group_reorder(bridge::CommandContext& ctx, std::vector<storage::ReorderItem> orders);

void register_server_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
