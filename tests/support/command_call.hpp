#pragma once
// One call through the registered command table, as the page makes it: the arguments as JSON
// text, the answer once the command has replied (an async command is waited for).
#include <chrono>
#include <future>
#include <string_view>

#include "bridge/command_table.hpp"

namespace pelorn::test {

// An unknown command, arguments that are no JSON and a command that has not answered within
// `limit` all come back as failures naming what went wrong.
bridge::Answer call_command(bridge::CommandContext ctx, std::string_view command, std::string_view args_json,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));

// The same call left running: the future gives its answer, for a test that acts while it waits.
std::future<bridge::Answer> start_command(bridge::CommandContext ctx, std::string_view command,
                                          std::string_view args_json);

}  // namespace pelorn::test
