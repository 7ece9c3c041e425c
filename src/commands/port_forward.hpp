#pragma once
// Port forwarding: stored rules of a server (records only) and the running local forwards of
// live sessions, kept under ids their starter chooses.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/command_table.hpp"
#include "ssh/error.hpp"
#include "storage/error.hpp"
#include "storage/port_forwards.hpp"
#include "util/result.hpp"

namespace pelorn::commands {

Result<std::vector<storage::PortForward>, storage::StorageError> port_forward_list(bridge::CommandContext& ctx,
                                                                                   std::string server_id);
Result<storage::PortForward, storage::StorageError> port_forward_save(bridge::CommandContext& ctx,
                                                                      storage::ForwardInput input);
// Leaves a running forward of the same id alone.
Result<void, storage::StorageError> port_forward_delete(bridge::CommandContext& ctx, std::string id);

// Listens on local_host:local_port and registers the forward under forward_id, replacing (and
// stopping) one registered there before, for the page `page` (see page_of_call). The session is
// not looked up here.
asio::awaitable<Result<void, ssh::SshError>> port_forward_start(bridge::CommandContext& ctx, std::uint64_t page,
                                                                std::string session_id,
                                                                std::string forward_id, std::string local_host,
                                                                std::uint16_t local_port, std::string remote_host,
                                                                std::uint16_t remote_port);
// Stops listening; connections it carries go on. An unknown id: "session not found: <id>".
asio::awaitable<Result<void, ssh::SshError>> port_forward_stop(bridge::CommandContext& ctx, std::string forward_id);

void register_port_forward_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
