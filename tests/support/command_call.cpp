#include "support/command_call.hpp"

#include <future>
#include <memory>
#include <string>

namespace pelorn::test {

bridge::Answer call_command(bridge::CommandContext ctx, std::string_view command, std::string_view args_json,
                            std::chrono::milliseconds limit) {
  auto args = bridge::parse_json(args_json);
  if (!args) return bridge::Answer::failure("test arguments are no JSON: " + args.error());
  auto answered = std::make_shared<std::promise<bridge::Answer>>();
  auto future = answered->get_future();
  const bool known = bridge::invoke_handler(bridge::command_table(), ctx, command, std::move(args).value(),
                                            [answered](bridge::Answer a) { answered->set_value(std::move(a)); });
  if (!known) return bridge::Answer::failure("unknown command " + std::string(command));
  if (future.wait_for(limit) != std::future_status::ready) return bridge::Answer::failure("no answer");
  return future.get();
}

}  // namespace pelorn::test
