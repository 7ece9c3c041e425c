#pragma once
// The local inference engine as this process knows it: which model the running engine serves,
// its process and the loopback port it listens on. One per process, in AppState behind an
// asynchronous reader-writer lock: the engine start holds it for writing through its whole wait,
// and the local AI provider reads the port, waiting meanwhile.
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "local_ai/engine_log.hpp"
#include "platform/process.hpp"
#include "util/async_rw_lock.hpp"
#include "util/result.hpp"

namespace pelorn::local_ai {

// The engine process we started, and the record that lets the next start-up end it if this run
// leaves it behind.
struct EngineProcess {
  platform::ChildProcess child;
  std::filesystem::path record_file;
  // Its output, and whether all of that has reached the file (set once the engine has closed it;
  // none when its output could not be kept).
  std::filesystem::path log_file;
  std::shared_ptr<const std::atomic<bool>> log_complete;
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
  // The key this engine was started with; it answers completions only to requests that carry it.
  std::string api_key;

  LocalAiServer() = default;
  LocalAiServer(const LocalAiServer&) = delete;
  LocalAiServer& operator=(const LocalAiServer&) = delete;
  // Ends the engine it started, if any (tests and any other owner that lets the state go; the
  // application itself ends without destroying it and the engine dies with the process).
  ~LocalAiServer();
};

using LocalAiState = util::AsyncShared<LocalAiServer>;

// Stops asked for, counted when they are asked and before they wait for the state: a start that
// sees the count change after it was called gives up and ends its engine, so once a stop has
// answered no engine runs, whichever of the two came first.
class StopRequests {
 public:
  std::uint64_t count() const { return count_.load(); }
  void add() { count_.fetch_add(1); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// Where requests to the engine go, with the key they carry.
struct EngineEndpoint {
  std::uint16_t port = 0;
  std::string api_key;
};

// The engine's endpoint when it is the engine we started and it serves: its process runs and the
// socket listening on 127.0.0.1 at its port is that process's own. An engine that has ended, or a
// port another program now listens on, is not ours to talk to. Blocking (reads /proc).
std::optional<EngineEndpoint> serving_engine(const LocalAiServer& server);

// What the log of an ended engine says about why it failed, nullopt when it says nothing. Waits
// briefly for the engine's last output to reach the log.
asio::awaitable<std::optional<LoggedFailure>> engine_failure(const EngineProcess& engine);

// " (llama-server: <line>)" with the failure's line, "" without one.
std::string reason_text(const std::optional<LoggedFailure>& failure);

// Why the stored engine ended, for a user: "llama-server exited (exit code 1)", followed by
// " (llama-server: <the error line of its log>)" when it has one. nullopt while it runs or when
// none was started.
asio::awaitable<std::optional<std::string>> exit_reason(const LocalAiServer& server);

// Whether the stored engine process still runs. An engine seen to have ended is reaped and its
// record removed, so the next call answers at once. Writes its progress line.
bool check_process_running(const LocalAiServer& server);

// Ends the stored engine (SIGTERM, SIGKILL after 2 s), pauses 100 ms and empties the state. Fails
// with "Failed to kill process: {}" when the engine cannot be signalled or outlives SIGKILL; the
// state is then left as it was. On an empty state it only empties it.
asio::awaitable<Result<void>> stop(LocalAiServer& server);

}  // namespace pelorn::local_ai
