#pragma once
// The SFTP subsystem channel on a live SSH connection, as the client's byte stream.
#include <asio/awaitable.hpp>
#include <memory>

#include "sftp/stream.hpp"
#include "ssh/connection.hpp"
#include "ssh/error.hpp"

namespace pelorn::sftp {

// Opens a session channel on `conn` and asks for the "sftp" subsystem. libssh always wants a reply
// to the request, so a server without SFTP refuses it here, at once. On the connection's owner
// (spawns there itself). Failures: ChannelError with libssh's text.
asio::awaitable<ssh::SshResult<std::unique_ptr<ByteStream>>> open_sftp_channel(std::shared_ptr<ssh::Connection> conn);

}  // namespace pelorn::sftp
