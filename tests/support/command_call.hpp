#pragma once
// Calls one command through the registered command table as the page's bridge does, and waits for
// its answer (asynchronous commands answer from the runtime):
//
//   auto answer = test::call_command({app.state(), handle}, "ai_provider_list", R"({})");
//   if (answer.ok) … answer.body is the reply's JSON, else the error text
#include <chrono>
#include <future>
#include <memory>
#include <string_view>

#include "bridge/command_table.hpp"

namespace pelorn::test {

inline bridge::Answer call_command(bridge::CommandContext ctx, std::string_view command, std::string_view args_json,
                                   std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto args = bridge::parse_json(args_json);
  if (!args) return bridge::Answer::failure("test: arguments are not JSON: " + args.error());
  auto answered = std::make_shared<std::promise<bridge::Answer>>();
  auto answer = answered->get_future();
  const bool known = bridge::invoke_handler(bridge::command_table(), ctx, command, std::move(args).value(),
                                            [answered](bridge::Answer a) { answered->set_value(std::move(a)); });
  if (!known) return bridge::Answer::failure("test: no command " + std::string(command));
  if (answer.wait_for(limit) != std::future_status::ready) return bridge::Answer::failure("test: no answer");
  return answer.get();
}

}  // namespace pelorn::test
