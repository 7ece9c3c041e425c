#pragma once
// Calls one command through the registered table, as the page's bridge does, and waits for its
// answer (async commands answer from the runtime).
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

// Starts the call; the future gives its answer.
std::future<bridge::Answer> start_command(state::AppState& state, bridge::AppHandle& app, std::string_view command,
                                          const nlohmann::json& args);

// The answer, or a failure "no answer" after `limit`.
bridge::Answer call_command(state::AppState& state, bridge::AppHandle& app, std::string_view command,
                            const nlohmann::json& args, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace pelorn::test
