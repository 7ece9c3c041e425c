#pragma once
// The live SSH sessions by id. Lookups hand out shared references and hold the lock only for the
// map operation, never across a network wait; a session removed while a caller still uses it
// lives on until that caller lets go.
#include <memory>
#include <string>

#include "ssh/bastion.hpp"
#include "ssh/session.hpp"
#include "util/shared_registry.hpp"

namespace pelorn::ssh {

class SessionRegistry : public util::SharedRegistry<SshSession> {
 public:
  // Session ids are made fresh for each session, so nothing is ever replaced.
  void insert(const std::string& id, std::shared_ptr<SshSession> session) { put(id, std::move(session)); }
};

}  // namespace pelorn::ssh
