#include "commands/local_ai.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "local_ai/binary_manager.hpp"
#include "local_ai/paths.hpp"
#include "local_ai/server.hpp"
#include "local_ai/start.hpp"
#include "state/app_state.hpp"
#include "util/log.hpp"

namespace pelorn::commands {

namespace {

const auto& logger() {
  static const auto log = util::log::get("pelorn::commands::local_ai");
  return log;
}

}  // namespace

void write_json(bridge::JsonWriter& w, const EngineStatus& status) {
  w.begin_object();
  w.field("binary_ready", status.binary_ready);
  w.field("running", status.running);
  w.field("port", status.port);
  w.field("loaded_model", status.loaded_model);
  w.field("exit_reason", status.exit_reason);
  w.end_object();
}

asio::awaitable<Result<std::uint16_t>> local_ai_start_engine(bridge::CommandContext& ctx, std::uint64_t stops_before,
                                                             std::string model_path) {
  // A stop asked for after this start came in ends it.
  auto& stops = ctx.state.engine_stops();
  logger().warn(">>> [COMMAND] local_ai_start_engine called with model_path: {}", model_path);
  auto default_path = local_ai::default_binary_path();
  if (!default_path) co_return fail(std::move(default_path).error());
  logger().warn(">>> [COMMAND] Default binary path: {}", default_path->string());

  logger().warn(">>> [COMMAND] Looking for llama-server...");
  const auto places = local_ai::default_search_places();
  auto binary = co_await local_ai::find_llama_server_async(places);
  if (!binary) co_return fail(std::move(binary).error());
  logger().warn(">>> [COMMAND] Using llama-server at: {}", *binary);

  logger().warn(">>> [COMMAND] Acquiring server state lock...");
  auto server = co_await ctx.state.local_ai().write();
  logger().warn(">>> [COMMAND] Starting server...");
  local_ai::StartOptions options;
  options.stopped = [&stops, stops_before] { return stops.count() != stops_before; };
  auto started = co_await local_ai::start(*server, std::move(model_path), *binary, options);
  logger().warn(">>> [COMMAND] Server start result: {}",
                started ? fmt::format("Ok({})", *started) : fmt::format("Err({})", bridge::to_json_text(started.error())));
  co_return started;
}

asio::awaitable<Result<EngineStatus>> local_ai_engine_status(bridge::CommandContext& ctx) {
  auto server = co_await ctx.state.local_ai().read();
  EngineStatus status;
  if (auto path = local_ai::default_binary_path()) {
    std::error_code ec;
    status.binary_ready = std::filesystem::exists(*path, ec);
  }
  status.running = local_ai::check_process_running(*server);
  status.port = server->port;
  status.loaded_model = server->loaded_model;
  if (!status.running) status.exit_reason = co_await local_ai::exit_reason(*server);
  co_return status;
}

asio::awaitable<Result<void>> local_ai_stop_engine(bridge::CommandContext& ctx) {
  auto server = co_await ctx.state.local_ai().write();
  co_return co_await local_ai::stop(*server);
}

asio::awaitable<Result<void>> local_ai_start_health_check(bridge::CommandContext&) {
  logger().info("Starting local AI health check");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> local_ai_check_disk_space(bridge::CommandContext&, double model_size_gb) {
  auto models = local_ai::models_dir();
  if (!models) co_return fail(std::move(models).error());
  logger().info("Checking disk space for model size: {:.2f} GB", model_size_gb);
  co_return Result<void>{};
}

void register_local_ai_commands(bridge::CommandTable& table) {
  table.add(bridge::async_command("local_ai_engine_status", &local_ai_engine_status));
  // The stop is counted, and the start notes the stops before it, when the call comes in, in the
  // order the page sent them, not when their tasks first run on worker threads: a stop sent right
  // after a start could otherwise be counted before the start looked, and the engine would start
  // after the stop had answered.
  table.add(bridge::async_command_noting(
      "local_ai_start_engine", [](bridge::CommandContext& ctx) { return ctx.state.engine_stops().count(); },
      &local_ai_start_engine, "modelPath"));
  bridge::Command stop = bridge::async_command("local_ai_stop_engine", &local_ai_stop_engine);
  stop.run = [run = std::move(stop.run)](bridge::CommandContext ctx, bridge::JValue args, bridge::Reply reply) {
    ctx.state.engine_stops().add();
    run(ctx, std::move(args), std::move(reply));
  };
  table.add(std::move(stop));
  table.add(bridge::async_command("local_ai_start_health_check", &local_ai_start_health_check));
  table.add(bridge::async_command("local_ai_check_disk_space", &local_ai_check_disk_space, "modelSizeGb"));
}

}  // namespace pelorn::commands
