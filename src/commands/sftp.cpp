/*
 * Carries the page's SFTP requests to the client registered for a session id. sftp_open makes that
 * client on the connection of a live SSH session and has to come first; the other commands look it
 * up and fail when there is none. File operations await the client's answer, while uploads and
 * downloads only start a transfer and answer its id. The registry is shared with ssh_disconnect,
 * which takes clients out of it too, so a client can be gone from one command to the next.
 */
#include "commands/sftp.hpp"

#include <filesystem>
#include <system_error>

#include "commands/page.hpp"
#include "commands/ssh.hpp"
#include "sftp/channel_stream.hpp"
#include "sftp/client.hpp"
#include "sftp/session.hpp"
#include "sftp/transfer.hpp"
#include "ssh/registry.hpp"
#include "state/app_state.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace pelorn::commands {

namespace {

using sftp::SftpError;
using sftp::SftpResult;

// The registered session, or the "SFTP session not found" failure. The lookup holds the registry
// only for the map operation; the command then holds its own reference.
SftpResult<std::shared_ptr<sftp::SftpSession>> registered(bridge::CommandContext& ctx, const std::string& id) {
  auto session = ctx.state.sftp_sessions().find(id);
  if (!session) return fail(SftpError::session_not_found(id));
  return session;
}

// Makes the transfer id, then starts the transfer on the registered session and answers the id.
template <class Start>
SftpResult<std::string> begin_transfer(bridge::CommandContext& ctx, const std::string& session_id, Start start) {
  // The id is handed to `start` as a copy, because the answer needs it as well. With an unknown
  // session `start` is not called and the id is dropped.
  std::string transfer_id = util::random_uuid();
  auto session = registered(ctx, session_id);
  if (!session) return fail(std::move(session).error());
  start(std::move(*session), transfer_id);
  return transfer_id;
}

}  // namespace

asio::awaitable<Result<void>> sftp_open(bridge::CommandContext& ctx, std::uint64_t page, std::string session_id) {
  auto ssh_session = ctx.state.sessions().find(session_id);
  if (!ssh_session) co_return fail(SftpError::ssh_session_not_found(session_id).text());
  // Keeps the connection alive across the awaits below but lets go of the session record, which
  // may be taken from the registry meanwhile; the lookup after the registration finds that out.
  std::shared_ptr<ssh::Connection> conn = ssh_session->handle;
  ssh_session.reset();

  // Both failures travel up as the SSH layer's channel error around the SFTP error's text.
  auto channel_failure = [](const SftpError& e) { return ssh::SshError::channel(e.text()).text(); };
  auto stream = co_await sftp::open_sftp_channel(conn);
  if (!stream) co_return fail(channel_failure(SftpError::channel(stream.error().detail)));
  auto starting = sftp::Client::start(std::move(stream).value());
  auto client = co_await std::move(starting);
  if (!client) co_return fail(channel_failure(SftpError::protocol(client.error())));

  // A session replaced here closes once whoever still uses it is done.
  auto replaced = ctx.state.sftp_sessions().put(session_id, std::make_shared<sftp::SftpSession>(std::move(*client)));
  // Its page went while the channel opened, or its session was disconnected: what ended them had
  // already taken the clients registered then, so this one closes again.
  const bool page_gone = ctx.state.page_generation() != page;
  // These checks must follow the put. ssh_disconnect takes the SSH session first and the client
  // second, so it either finds the client registered above or has already removed the session this
  // lookup asks for. Checked before the put, a disconnect in between would leave a client
  // registered for a session that has ended.
  if (page_gone || !ctx.state.sessions().find(session_id)) {
    // The take comes back empty when something else has already removed the client; there is
    // nothing left to end here then. The null third argument leaves the SSH session out of it, so
    // only the SFTP client is ended.
    if (auto unreachable = ctx.state.sftp_sessions().take(session_id))
      co_await end_session(ctx.state, std::move(unreachable), nullptr);
    // When both the page and the session are gone, the page is the reason given.
    if (page_gone) co_return fail(std::string("the page that asked for the SFTP session is gone"));
    co_return fail(SftpError::ssh_session_not_found(session_id).text());
  }
  co_return Result<void>{};
}

asio::awaitable<SftpResult<void>> sftp_close(bridge::CommandContext& ctx, std::string session_id) {
  // Taking the client out before the close is awaited means that a command arriving meanwhile, a
  // second close included, gets "session not found" instead of a client that is closing. The
  // deadline below is a point in time, counted from this call.
  auto session = ctx.state.sftp_sessions().take(session_id);
  if (!session) co_return fail(SftpError::session_not_found(session_id));
  co_return co_await sftp::release_sftp_session(std::move(session), sftp::Clock::now() + sftp::kRequestTimeout);
}

asio::awaitable<SftpResult<std::vector<sftp::SftpEntry>>> sftp_list_dir(bridge::CommandContext& ctx,
                                                                       std::string session_id, std::string path) {
  // The local reference lives in the coroutine's frame until the awaited call is done, so an
  // sftp_close in the meantime can empty the registry without destroying the client in use. The
  // strings are parameters by value for the same reason: they must outlast each suspension. The
  // file operations below follow the same pattern.
  auto session = registered(ctx, session_id);
  if (!session) co_return fail(std::move(session).error());
  co_return co_await (*session)->list_dir(std::move(path));
}

asio::awaitable<SftpResult<void>> sftp_mkdir(bridge::CommandContext& ctx, std::string session_id, std::string path) {
  auto session = registered(ctx, session_id);
  if (!session) co_return fail(std::move(session).error());
  co_return co_await (*session)->mkdir(std::move(path));
}

asio::awaitable<SftpResult<void>> sftp_delete(bridge::CommandContext& ctx, std::string session_id, std::string path,
                                             bool is_dir) {
  // `is_dir` is the page's word for what the path is; it goes to the client as given, with no look
  // at the remote side here.
  auto session = registered(ctx, session_id);
  if (!session) co_return fail(std::move(session).error());
  co_return co_await (*session)->remove(std::move(path), is_dir);
}

asio::awaitable<SftpResult<void>> sftp_rename(bridge::CommandContext& ctx, std::string session_id,
                                             std::string old_path, std::string new_path) {
  auto session = registered(ctx, session_id);
  if (!session) co_return fail(std::move(session).error());
  co_return co_await (*session)->rename(std::move(old_path), std::move(new_path));
}

asio::awaitable<SftpResult<std::vector<std::uint8_t>>> sftp_read_file(bridge::CommandContext& ctx,
                                                                     std::string session_id, std::string path) {
  // The whole content comes back as one vector in memory, as sftp_write_file also takes it;
  // sftp_download works with a local path instead.
  auto session = registered(ctx, session_id);
  if (!session) co_return fail(std::move(session).error());
  co_return co_await (*session)->read_file(std::move(path));
}

asio::awaitable<SftpResult<void>> sftp_write_file(bridge::CommandContext& ctx, std::string session_id,
                                                 std::string path, std::vector<std::uint8_t> data) {
  auto session = registered(ctx, session_id);
  if (!session) co_return fail(std::move(session).error());
  co_return co_await (*session)->write_file(std::move(path), std::move(data));
}

asio::awaitable<SftpResult<std::string>> sftp_canonicalize(bridge::CommandContext& ctx, std::string session_id,
                                                          std::string path) {
  auto session = registered(ctx, session_id);
  if (!session) co_return fail(std::move(session).error());
  co_return co_await (*session)->canonicalize(std::move(path));
}

asio::awaitable<SftpResult<std::string>> sftp_upload(bridge::CommandContext& ctx, std::string session_id,
                                                    std::string local_path, std::string remote_path) {
  // A folder is refused before it becomes a transfer: the page then shows why instead of a row
  // that fails at once. The task still refuses one that appears later.
  auto is_folder = [&local_path] {
    std::error_code ignored;
    return std::filesystem::is_directory(local_path, ignored);
  };
  // The file system may be slow to answer, so the look happens on the blocking pool rather than on
  // the coroutine's own thread. It also comes before the session lookup: a folder given with an
  // unknown session is refused as a folder.
  if (co_await util::on_blocking_pool(is_folder)) co_return fail(SftpError::folder_not_transferred(local_path));
  // Capturing by reference holds because begin_transfer calls the lambda before it returns, while
  // this frame and its paths still exist.
  co_return begin_transfer(ctx, session_id, [&](std::shared_ptr<sftp::SftpSession> session, std::string id) {
    sftp::start_upload(std::move(session), ctx.app, std::move(id), std::move(local_path), std::move(remote_path));
  });
}

// Source first, then destination, so the two paths stand the other way round than in sftp_upload.
// Both are plain strings, and the compiler would not notice a swap here or in the key names at
// registration.
asio::awaitable<SftpResult<std::string>> sftp_download(bridge::CommandContext& ctx, std::string session_id,
                                                      std::string remote_path, std::string local_path) {
  co_return begin_transfer(ctx, session_id, [&](std::shared_ptr<sftp::SftpSession> session, std::string id) {
    sftp::start_download(std::move(session), ctx.app, std::move(id), std::move(remote_path), std::move(local_path));
  });
}

void register_sftp_commands(bridge::CommandTable& table) {
  // The page number is supplied by page_of_call and not sent by the page, hence one key for a
  // handler with two parameters after the context. Keys name the sent arguments in the order of
  // the handler's parameters.
  table.add(bridge::async_command_noting("sftp_open", &page_of_call, &sftp_open, "sessionId"));
  table.add(bridge::async_command("sftp_close", &sftp_close, "sessionId"));
  table.add(bridge::async_command("sftp_list_dir", &sftp_list_dir, "sessionId", "path"));
  table.add(bridge::async_command("sftp_mkdir", &sftp_mkdir, "sessionId", "path"));
  table.add(bridge::async_command("sftp_delete", &sftp_delete, "sessionId", "path", "isDir"));
  table.add(bridge::async_command("sftp_rename", &sftp_rename, "sessionId", "oldPath", "newPath"));
  table.add(bridge::async_command("sftp_read_file", &sftp_read_file, "sessionId", "path"));
  table.add(bridge::async_command("sftp_write_file", &sftp_write_file, "sessionId", "path", "data"));
  table.add(bridge::async_command("sftp_download", &sftp_download, "sessionId", "remotePath", "localPath"));
  table.add(bridge::async_command("sftp_upload", &sftp_upload, "sessionId", "localPath", "remotePath"));
  table.add(bridge::async_command("sftp_canonicalize", &sftp_canonicalize, "sessionId", "path"));
}

}  // namespace pelorn::commands
