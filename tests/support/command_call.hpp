#pragma once
// One call through the registered command table, as the page makes it: the arguments as JSON
// text, the answer once the command has replied (an async command is waited for).
//
//   auto a = test::call_command(state, handle, "local_ai_engine_status", {});
//   EXPECT_EQ(a.body, "...");
#include <chrono>
#include <future>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/app_handle.hpp"
#include "bridge/command_table.hpp"

namespace pelorn::test {

// Starts the call; the future gives its answer. An unknown command and arguments that are no
// JSON answer at once as failures naming what went wrong.
std::future<bridge::Answer> start_command(bridge::CommandContext ctx, std::string_view command,
                                          std::string_view args_json);
inline std::future<bridge::Answer> start_command(state::AppState& state, bridge::AppHandle& app,
                                                 std::string_view command, const nlohmann::json& args) {
  return start_command({state, app}, command, args.dump());
}

// The answer, or a failure "no answer" after `limit`.
bridge::Answer call_command(bridge::CommandContext ctx, std::string_view command, std::string_view args_json,
                            std::chrono::milliseconds limit = std::chrono::seconds(30));
inline bridge::Answer call_command(state::AppState& state, bridge::AppHandle& app, std::string_view command,
                                   const nlohmann::json& args,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return call_command({state, app}, command, args.dump(), limit);
}

}  // namespace pelorn::test
