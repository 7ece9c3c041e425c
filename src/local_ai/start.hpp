#pragma once
// Starting the engine on one model file: reuse of a running engine for the same file, the stop of
// one serving another, the spawn on a free loopback port and the wait until it listens.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "local_ai/binary_manager.hpp"
#include "local_ai/server.hpp"
#include "util/result.hpp"

namespace pelorn::local_ai {

inline constexpr std::uint16_t kFirstEnginePort = 15000;
inline constexpr std::uint16_t kLastEnginePort = 16000;

struct StartOptions {
  // How long a started engine may take to listen (loading a large model takes a while).
  std::chrono::seconds ready_timeout{120};
  SearchPlaces search = default_search_places();
};

// Serves `model_path` (as the page sent it) with the engine found at `binary` and answers its
// port; the caller holds `server` for writing throughout. Error texts are the page's.
asio::awaitable<Result<std::uint16_t>> start(LocalAiServer& server, std::string model_path, std::string binary,
                                             const StartOptions& options);

// The first port of [first, last] where a listening socket on 127.0.0.1 can be opened; the socket
// is closed again, so the port is free but not reserved.
std::optional<std::uint16_t> find_available_port(std::uint16_t first = kFirstEnginePort,
                                                 std::uint16_t last = kLastEnginePort);

}  // namespace pelorn::local_ai
