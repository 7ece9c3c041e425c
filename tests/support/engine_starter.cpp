// A stand-in for Pelorn in the engine's death-signal test: starts the engine through the
// command table, prints "<port> <engine pid>", then either ends at once the way the application
// ends (`_exit`, no state destroyed) or waits to be killed.
//
//   engine_starter DATA_DIR MODEL exit|wait
// The engine is found as Pelorn finds it (LLAMA_SERVER_PATH) and the data folder comes from the
// environment (XDG_DATA_HOME).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>

#include <nlohmann/json.hpp>

#include "bridge/command_table.hpp"
#include "state/app_state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_credential_store.hpp"

int main(int argc, char** argv) {
  using namespace pelorn;
  if (argc != 4) {
    std::fprintf(stderr, "usage: engine_starter DATA_DIR MODEL exit|wait\n");
    return 2;
  }
  test::install_fake_credential_store();
  auto state = state::init_app_state(argv[1]);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().text().c_str());
    return 1;
  }
  test::FakeAppHandle app;
  auto args = bridge::parse_json(nlohmann::json{{"modelPath", argv[2]}}.dump());
  std::promise<bridge::Answer> answered;
  bridge::invoke_handler(bridge::command_table(), {**state, app}, "local_ai_start_engine", std::move(args).value(),
                         [&](bridge::Answer a) { answered.set_value(std::move(a)); });
  auto answer = answered.get_future().get();
  if (!answer.ok) {
    std::fprintf(stderr, "%s\n", answer.body.c_str());
    return 1;
  }
  auto& engine = (*state)->local_ai().unguarded();
  std::printf("%s %u\n", answer.body.c_str(), *engine.pid);
  std::fflush(stdout);
  if (std::strcmp(argv[3], "exit") == 0) _exit(0);
  for (;;) ::pause();
}
