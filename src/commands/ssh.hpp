#pragma once
// The SSH session commands: connect, test, disconnect, and a session's input and size.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/command_table.hpp"
#include "ssh/error.hpp"
#include "util/result.hpp"

namespace pelorn::sftp {
class SftpSession;
}
namespace pelorn::ssh {
struct SshSession;
}

namespace pelorn::commands {

// Answers the new session id once the shell runs and the session is registered, for the page
// `page` (see page_of_call).
asio::awaitable<Result<std::string>> ssh_connect(bridge::CommandContext& ctx, std::uint64_t page,
                                                 std::string server_id, std::uint32_t cols, std::uint32_t rows);
// Connects and authenticates with the dialog's values, then disconnects: "ok".
asio::awaitable<Result<std::string>> ssh_test(bridge::CommandContext& ctx, std::string host, std::uint32_t port,
                                              std::string username, std::string auth_type,
                                              std::optional<std::string> password,
                                              std::optional<std::string> key_path,
                                              std::optional<std::string> passphrase);
asio::awaitable<Result<void, ssh::SshError>> ssh_disconnect(bridge::CommandContext& ctx, std::string session_id);
// Queue keystrokes / a size change for the session's channel task; never wait for the shell.
Result<void, ssh::SshError> ssh_write(bridge::CommandContext& ctx, std::string session_id,
                                      std::vector<std::uint8_t> data);
Result<void, ssh::SshError> ssh_resize(bridge::CommandContext& ctx, std::string session_id, std::uint32_t cols,
                                       std::uint32_t rows);

// Ends a session already out of the registries: its SFTP client first (when it has one), while the
// channel still has a connection to close on, then the connection, then its bastion references.
asio::awaitable<void> end_session(state::AppState& state, std::shared_ptr<sftp::SftpSession> sftp,
                                  std::shared_ptr<ssh::SshSession> session);
// The same for a session nobody can reach any more (its page is gone), whose events nobody will
// come to hear: what is held of them goes too.
asio::awaitable<void> end_unreachable_session(state::AppState& state, bridge::AppHandle& app, std::string session_id,
                                              std::shared_ptr<sftp::SftpSession> sftp,
                                              std::shared_ptr<ssh::SshSession> session);

void register_ssh_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
