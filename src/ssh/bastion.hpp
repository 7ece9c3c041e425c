#pragma once
// The bastion pool: one authenticated connection per bastion server, shared by every session that
// goes through it and closed when the last of them lets go.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/app_handle.hpp"
#include "ssh/async_mutex.hpp"
#include "ssh/connection.hpp"

namespace pelorn::state {
class AppState;
}

namespace pelorn::ssh {

struct PooledBastion {
  std::shared_ptr<Connection> bastion_session;
  std::uint64_t ref_count = 0;
};

class BastionPool {
 public:
  // Held across the connection and authentication of a new bastion, so two connects through the
  // same new bastion make one connection.
  AsyncMutex& mutex() { return mutex_; }
  // Only while holding mutex().
  std::map<std::string, PooledBastion>& entries() { return entries_; }

 private:
  AsyncMutex mutex_;
  std::map<std::string, PooledBastion> entries_;
};

// Takes a reference on the pooled connection to bastion `bastion_id`, connecting and
// authenticating when there is none or the pooled one died. Failures are reported as the "error"
// status on `status_event` and answered as text.
asio::awaitable<Result<std::shared_ptr<Connection>>> acquire_bastion(state::AppState& state, bridge::AppHandle& app,
                                                                   std::string status_event, std::string bastion_id);

// The target's connection (handshake done, not authenticated) through the bastion. Failures as
// above, named as the target's ("Target: "), or as the bastion's when its connection has ended.
asio::awaitable<Result<std::shared_ptr<Connection>>> connect_through_bastion(state::AppState& state,
                                                                           bridge::AppHandle& app,
                                                                           std::string status_event,
                                                                           std::shared_ptr<Connection> bastion,
                                                                           std::string host, std::uint16_t port);

// Gives back one reference per id on `bastion`; the entry that reaches 0 is removed, which ends
// its connection. Ids no longer pooled with that connection are skipped.
asio::awaitable<void> release_bastions(state::AppState& state, std::vector<std::string> ids,
                                       std::shared_ptr<Connection> bastion);

}  // namespace pelorn::ssh
