#pragma once
// The local inference engine as this process knows it: which model the running engine serves,
// its process and the loopback port it listens on. One per process, in AppState behind an
// asynchronous reader-writer lock: the engine start holds it for writing through its whole wait,
// and the local AI provider reads the port, waiting meanwhile.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "util/async_rw_lock.hpp"
#include "util/result.hpp"

namespace pelorn::local_ai {

// The engine process we started, and the record that lets the next start-up end it if this run
// leaves it behind.
struct EngineProcess {
  platform::ChildProcess child;
  std::filesystem::path record_file;
  // Removes the record; the engine is stopped or has ended.
  void forget() const;
};

struct LocalAiServer {
  std::optional<std::string> loaded_model;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  // The engine process behind `pid`, held until it is stopped; set only together with `pid`.
  // Liveness is read from it and it is reaped as soon as it is seen to have ended.
  std::optional<EngineProcess> process;

  LocalAiServer() = default;
  LocalAiServer(const LocalAiServer&) = delete;
  LocalAiServer& operator=(const LocalAiServer&) = delete;
  // Ends the engine it started, if any (tests and any other owner that lets the state go; the
  // application itself ends without destroying it and the engine dies with the process).
  ~LocalAiServer();
};

using LocalAiState = util::AsyncShared<LocalAiServer>;

// Whether the stored engine process still runs. An engine seen to have ended is reaped and its
// record removed, so the next call answers at once. Writes its progress line.
bool check_process_running(const LocalAiServer& server);

// Ends the stored engine (SIGTERM, SIGKILL after 2 s), pauses 100 ms and empties the state. Fails
// with "Failed to kill process: {}" when the engine cannot be signalled or outlives SIGKILL; the
// state is then left as it was. On an empty state it only empties it.
asio::awaitable<Result<void>> stop(LocalAiServer& server);

}  // namespace pelorn::local_ai
