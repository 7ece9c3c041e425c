#include "commands/port_forward.hpp"

#include "commands/page.hpp"
#include "ssh/forward.hpp"
#include "state/app_state.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace pelorn::commands {

Result<std::vector<storage::PortForward>, storage::StorageError> port_forward_list(bridge::CommandContext& ctx,
                                                                                   std::string server_id) {
  auto lock = ctx.state.lock_db();
  return storage::list_port_forwards(lock.db(), server_id);
}

Result<storage::PortForward, storage::StorageError> port_forward_save(bridge::CommandContext& ctx,
                                                                      storage::ForwardInput input) {
  const std::string id = util::random_uuid();
  const std::string now = util::now_text();
  auto lock = ctx.state.lock_db();
  return storage::insert_port_forward(lock.db(), id, input, now);
}

Result<void, storage::StorageError> port_forward_delete(bridge::CommandContext& ctx, std::string id) {
  auto lock = ctx.state.lock_db();
  return storage::delete_port_forward(lock.db(), id);
}

asio::awaitable<Result<void, ssh::SshError>> port_forward_start(bridge::CommandContext& ctx, std::uint64_t page,
                                                                std::string session_id, std::string forward_id,
                                                                std::string local_host, std::uint16_t local_port,
                                                                std::string remote_host, std::uint16_t remote_port) {
  auto starting = ssh::ForwardListener::start(ctx.state.sessions(), std::move(local_host), local_port,
                                              std::move(session_id), std::move(remote_host), remote_port);
  auto started = co_await std::move(starting);
  if (!started) co_return fail(std::move(started).error());
  if (auto replaced = ctx.state.forwards().put(forward_id, std::move(started).value())) replaced->stop();
  // Its page went while it was being bound: nobody could stop it any more, so it stops now.
  if (ctx.state.page_generation() != page) {
    if (auto unreachable = ctx.state.forwards().take(forward_id)) unreachable->stop();
    co_return fail(ssh::SshError{ssh::SshErrorKind::Io, "the page that asked for the forward is gone"});
  }
  co_return Result<void, ssh::SshError>{};
}

asio::awaitable<Result<void, ssh::SshError>> port_forward_stop(bridge::CommandContext& ctx, std::string forward_id) {
  auto forward = ctx.state.forwards().take(forward_id);
  if (!forward) co_return fail(ssh::SshError{ssh::SshErrorKind::SessionNotFound, std::move(forward_id)});
  forward->stop();
  co_return Result<void, ssh::SshError>{};
}

void register_port_forward_commands(bridge::CommandTable& table) {
  table.add(bridge::sync_command("port_forward_list", &port_forward_list, "serverId"));
  table.add(bridge::sync_command("port_forward_save", &port_forward_save, "input"));
  table.add(bridge::sync_command("port_forward_delete", &port_forward_delete, "id"));
  table.add(bridge::async_command_noting("port_forward_start", &page_of_call, &port_forward_start, "sessionId",
                                         "forwardId", "localHost", "localPort", "remoteHost", "remotePort"));
  table.add(bridge::async_command("port_forward_stop", &port_forward_stop, "forwardId"));
}

}  // namespace pelorn::commands
