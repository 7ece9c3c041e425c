#pragma once
// The live SSH sessions by id. Lookups hand out shared references and hold the lock only for the
// map operation, never across a network wait; a session removed while a caller still uses it
// lives on until that caller lets go.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ssh/bastion.hpp"
#include "ssh/session.hpp"

namespace pelorn::ssh {

class SessionRegistry {
 public:
  void insert(const std::string& id, std::shared_ptr<SshSession> session) {
    std::lock_guard lock(mu_);
    sessions_[id] = std::move(session);
  }
  std::shared_ptr<SshSession> find(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }
  // Removes and answers the session, or null.
  std::shared_ptr<SshSession> take(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    auto session = std::move(it->second);
    sessions_.erase(it);
    return session;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SshSession>> sessions_;
};

}  // namespace pelorn::ssh
