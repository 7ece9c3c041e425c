#include "support/command_call.hpp"

#include <memory>

namespace pelorn::test {

std::future<bridge::Answer> start_command(state::AppState& state, bridge::AppHandle& app, std::string_view command,
                                          const nlohmann::json& args) {
  auto answered = std::make_shared<std::promise<bridge::Answer>>();
  auto future = answered->get_future();
  auto parsed = bridge::parse_json(args.dump());
  if (!parsed) {
    answered->set_value(bridge::Answer::failure("bad test arguments: " + parsed.error()));
    return future;
  }
  const bool known = bridge::invoke_handler(bridge::command_table(), {state, app}, command, std::move(parsed).value(),
                                            [answered](bridge::Answer a) { answered->set_value(std::move(a)); });
  if (!known) answered->set_value(bridge::Answer::failure("unknown command"));
  return future;
}

bridge::Answer call_command(state::AppState& state, bridge::AppHandle& app, std::string_view command,
                            const nlohmann::json& args, std::chrono::milliseconds limit) {
  auto future = start_command(state, app, command, args);
  if (future.wait_for(limit) != std::future_status::ready) return bridge::Answer::failure("no answer");
  return future.get();
}

}  // namespace pelorn::test
