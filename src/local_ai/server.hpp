#pragma once
// The local inference engine as this process knows it: which model the running engine serves,
// its process and the loopback port it listens on. One per process, in AppState behind an
// asynchronous reader-writer lock: the engine start holds it for writing through its whole wait,
// and the local AI provider reads the port, waiting meanwhile.
#include <cstdint>
#include <optional>
#include <string>

#include "util/async_rw_lock.hpp"

namespace pelorn::local_ai {

struct LocalAiServer {
  std::optional<std::string> loaded_model;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
};

using LocalAiState = util::AsyncShared<LocalAiServer>;

}  // namespace pelorn::local_ai
