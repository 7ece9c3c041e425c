#pragma once
// The hop through a bastion: a direct-tcpip channel on the bastion's connection, pumped to one end
// of a socket pair whose other end carries the target's SSH connection.
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "ssh/session.hpp"
#include "util/unique_fd.hpp"

namespace pelorn::ssh {

// Opens the channel to host:port and starts its pump; answers the target's end of the pair. The
// pump ends when either side closes. The bastion's refusal of the channel is ConnectionFailed
// saying why in the user's words, with the bastion's own description.
asio::awaitable<Attempt<util::UniqueFd>> open_hop(std::shared_ptr<Connection> bastion, std::string host,
                                                  std::uint16_t port, Clock::time_point deadline);

}  // namespace pelorn::ssh
