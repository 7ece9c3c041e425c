#pragma once
// Starting the engine on one model file: reuse of a running engine for the same file, the stop of
// one serving another, the spawn on a free loopback port and the wait until it listens.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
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
  // Whether a stop was asked for since the start was: the start then ends the engine it started
  // and fails with "llama-server start cancelled: the engine was stopped".
  std::function<bool()> stopped;
};

// Serves `model_path` (as the page sent it) with the engine found at `binary` and answers its
// port; the caller holds `server` for writing throughout. Error texts are the page's; when the
// engine ends before it listens, its log's error line follows as " (llama-server: …)". An engine
// that cannot have its port ("port {} is in use") is started on the next free port, three tries
// in all. Each start gives the engine a new key (in LLAMA_API_KEY), kept in the state for the
// requests to it.
asio::awaitable<Result<std::uint16_t>> start(LocalAiServer& server, std::string model_path, std::string binary,
                                             const StartOptions& options);

// The first port of [first, last] where a listening socket on 127.0.0.1 can be opened without
// SO_REUSEADDR, so that no port with connections in TIME_WAIT is chosen; the socket is closed
// again, so the port is free but not reserved.
std::optional<std::uint16_t> find_available_port(std::uint16_t first = kFirstEnginePort,
                                                 std::uint16_t last = kLastEnginePort);

}  // namespace pelorn::local_ai
