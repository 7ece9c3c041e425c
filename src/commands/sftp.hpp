#pragma once
// The SFTP commands: opening and closing the SFTP client of a live SSH session, the remote file
// operations, and the transfers with their progress events.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/command_table.hpp"
#include "sftp/entry.hpp"
#include "sftp/error.hpp"
#include "util/result.hpp"

namespace pelorn::commands {

// Opens an "sftp" subsystem channel on the session's connection and registers its client under the
// session id, replacing an earlier one; a failure leaves the registry as it was. Channel failures
// answer "channel error: channel error: …", a failed protocol start "channel error: SFTP error: …".
// For the page `page` (see page_of_call).
asio::awaitable<Result<void>> sftp_open(bridge::CommandContext& ctx, std::uint64_t page, std::string session_id);
// Removes the session's SFTP client; closes it unless a command or transfer still holds it, in
// which case the last of them does.
asio::awaitable<sftp::SftpResult<void>> sftp_close(bridge::CommandContext& ctx, std::string session_id);

asio::awaitable<sftp::SftpResult<std::vector<sftp::SftpEntry>>> sftp_list_dir(bridge::CommandContext& ctx,
                                                                              std::string session_id,
                                                                              std::string path);
asio::awaitable<sftp::SftpResult<void>> sftp_mkdir(bridge::CommandContext& ctx, std::string session_id,
                                                   std::string path);
asio::awaitable<sftp::SftpResult<void>> sftp_delete(bridge::CommandContext& ctx, std::string session_id,
                                                    std::string path, bool is_dir);
asio::awaitable<sftp::SftpResult<void>> sftp_rename(bridge::CommandContext& ctx, std::string session_id,
                                                    std::string old_path, std::string new_path);
asio::awaitable<sftp::SftpResult<std::vector<std::uint8_t>>> sftp_read_file(bridge::CommandContext& ctx,
                                                                          std::string session_id,
                                                                          std::string path);
asio::awaitable<sftp::SftpResult<void>> sftp_write_file(bridge::CommandContext& ctx, std::string session_id,
                                                        std::string path, std::vector<std::uint8_t> data);
asio::awaitable<sftp::SftpResult<std::string>> sftp_canonicalize(bridge::CommandContext& ctx,
                                                                 std::string session_id, std::string path);

// Answer a new transfer id at once; the copy runs as a task of its own that reports through
// "sftp://progress/<id>". Only a local folder given to an upload is refused here; every other
// failure is the transfer's own.
asio::awaitable<sftp::SftpResult<std::string>> sftp_upload(bridge::CommandContext& ctx, std::string session_id,
                                                           std::string local_path, std::string remote_path);
asio::awaitable<sftp::SftpResult<std::string>> sftp_download(bridge::CommandContext& ctx, std::string session_id,
                                                             std::string remote_path, std::string local_path);

void register_sftp_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
