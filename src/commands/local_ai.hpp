#pragma once
// The local inference engine's commands: start it on a model file, read its status, stop it, and
// two that only leave a log record.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/command_table.hpp"
#include "bridge/json_writer.hpp"
#include "util/result.hpp"

namespace pelorn::commands {

struct EngineStatus {
  bool binary_ready = false;  // a file sits at the default binary path
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> loaded_model;
  // Why the stored engine is no longer running ("llama-server exited (exit code 1) (llama-server:
  // …)"), so that whoever waits for it to load can stop and say why; null while it runs.
  std::optional<std::string> exit_reason;
};
void write_json(bridge::JsonWriter& w, const EngineStatus& status);

// Finds the engine, then waits for the engine state and starts the engine on `model_path`
// (passed to it exactly as sent); answers the port once the engine listens. `stops_before` is the
// count of stops asked for when the call came in; one more ends the start.
asio::awaitable<Result<std::uint16_t>> local_ai_start_engine(bridge::CommandContext& ctx, std::uint64_t stops_before,
                                                             std::string model_path);
// Waits while a start or stop runs, then reports what it left.
asio::awaitable<Result<EngineStatus>> local_ai_engine_status(bridge::CommandContext& ctx);
// Also ends a start in progress: once it has answered, no engine runs. Its command counts the stop
// when the call comes in.
asio::awaitable<Result<void>> local_ai_stop_engine(bridge::CommandContext& ctx);
// Only a log record; nothing is probed.
asio::awaitable<Result<void>> local_ai_start_health_check(bridge::CommandContext& ctx);
// Makes sure the models folder exists and logs the size; no free space is measured.
asio::awaitable<Result<void>> local_ai_check_disk_space(bridge::CommandContext& ctx, double model_size_gb);

void register_local_ai_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
