#pragma once
// A live SSH session and the way one is made and ended: TCP connection, SSH handshake with the
// host-key check (before any credential leaves), and the disconnect.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ssh/channel.hpp"
#include "ssh/connection.hpp"
#include "util/unique_fd.hpp"

namespace pelorn::state {
class AppState;
}

namespace pelorn::ssh {

// The limit on reaching a server: TCP connection and SSH handshake (through a bastion: the
// channel to the target and the handshake).
inline constexpr std::chrono::seconds kConnectTimeout{10};
// How long a disconnect waits for the channel task to stop.
inline constexpr std::chrono::seconds kChannelTaskStopWait{2};
// How long a disconnect waits, once everyone on the connection has been told that it ended, for
// them to let go of their channels before it sends the request: each does at its next turn on the
// connection's thread, so this is a bound for a loaded machine, not a wait anyone should meet.
inline constexpr std::chrono::milliseconds kChannelsReleaseWait{1000};
// How long a disconnect gives the connection's tenants to tidy up on the server (an upload removing
// its temporary file after what it had already handed to the connection): a round trip, and what
// the channel's window holds on a slow link.
inline constexpr std::chrono::seconds kWindDownWait{5};

struct SshSession {
  // The pooled bastions whose reference this session holds: empty, or one id.
  std::vector<std::string> bastion_ids;
  std::shared_ptr<Connection> handle;
  // The pooled connection the reference was taken on: a release must not count down a newer
  // connection pooled under the same id after this one died.
  std::shared_ptr<Connection> bastion;
  std::optional<ChannelLink> link;
};

// The outcome of a connection attempt; nullopt when its deadline passed first.
template <class T>
using Attempt = std::optional<SshResult<T>>;

// Resolves `host`, connects over TCP and runs the SSH handshake with the host-key check. Every
// failure is ConnectionFailed.
asio::awaitable<Attempt<std::shared_ptr<Connection>>> connect_session(state::AppState& state, std::string host,
                                                                      std::uint16_t port,
                                                                      Clock::time_point deadline);

// The SSH handshake over an already connected stream (`socket`, owned from now on) with the
// host-key check against host and port. Failures are ConnectionFailed.
asio::awaitable<Attempt<std::shared_ptr<Connection>>> handshake_over(state::AppState& state, util::UniqueFd socket,
                                                                     std::string host, std::uint16_t port,
                                                                     Clock::time_point deadline);

// Winds the connection down (waiting at most kWindDownWait for its tenants), stops the channel task
// (waiting at most kChannelTaskStopWait), ends the connection and sends the disconnect request once
// its channels have gone (waiting at most kChannelsReleaseWait), and drops the connection. Never
// fails; answers the session's bastion ids.
asio::awaitable<std::vector<std::string>> disconnect_session(SshSession session);

}  // namespace pelorn::ssh
