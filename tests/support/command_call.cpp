/*
 * Turns a command's reply callback into a future, which call_command waits on for a limited time.
 */
#include "support/command_call.hpp"

#include <memory>
#include <string>

namespace pelorn::test {

std::future<bridge::Answer> start_command(bridge::CommandContext ctx, std::string_view command,
                                          std::string_view args_json) {
  // Shared with the callback, so a reply that comes after this function has returned still finds
  // its promise.
  auto answered = std::make_shared<std::promise<bridge::Answer>>();
  auto future = answered->get_future();
  auto args = bridge::parse_json(args_json);
  if (!args) {
    answered->set_value(bridge::Answer::failure("test arguments are no JSON: " + args.error()));
    return future;
  }
  const bool known = bridge::invoke_handler(bridge::command_table(), ctx, command, std::move(args).value(),
                                            [answered](bridge::Answer a) { answered->set_value(std::move(a)); });
  // A promise takes one value: this relies on the callback not having run when invoke_handler
  // returns false.
  if (!known) answered->set_value(bridge::Answer::failure("unknown command " + std::string(command)));
  return future;
}

bridge::Answer call_command(bridge::CommandContext ctx, std::string_view command, std::string_view args_json,
                            std::chrono::milliseconds limit) {
  auto future = start_command(ctx, command, args_json);
  // Giving up does not cancel the command; a late reply goes unread.
  if (future.wait_for(limit) != std::future_status::ready) return bridge::Answer::failure("no answer");
  return future.get();
}

}  // namespace pelorn::test
