// How soon the engine start answers once the engine listens. Starts the engine RUNS times through
// `local_ai_start_engine` (stopping it in between), with the stand-in told to begin listening a
// little later each run so the readiness back-off is met at every phase, and prints, per run, the
// milliseconds from the stand-in's first listen (its own monotonic stamp) to the answer:
//   {"after_listening_ms": [...]}
//
//   start_latency DATA_DIR MODEL RUNS
// Environment: LLAMA_SERVER_PATH (the stand-in), STANDIN_RECORD (where it stamps its listen),
// XDG_DATA_HOME (the engine's data folder).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/app_handle.hpp"
#include "bridge/command_table.hpp"
#include "state/app_state.hpp"

namespace {

using namespace pelorn;
using Clock = std::chrono::steady_clock;

class QuietApp : public bridge::AppHandle {
 public:
  Result<void> emit(std::string_view, std::string) override { return {}; }
  Result<void> emit_held(std::string_view, std::string, size_t) override { return {}; }
  bool has_listeners(std::string_view) const override { return false; }
  void request_exit(int) override {}
};

bridge::Answer call(bridge::CommandContext ctx, const char* command, const std::string& args) {
  std::promise<bridge::Answer> answered;
  auto future = answered.get_future();
  bridge::command_table().find(command)->run(ctx, *bridge::parse_json(args),
                                             [&](bridge::Answer a) { answered.set_value(std::move(a)); });
  return future.get();
}

// The stand-in's stamp of its first listen: a record line {"pid":N,"listening_ns":T}.
long long listened_at(const std::string& record, long pid) {
  std::ifstream in(record);
  const std::string want = "{\"pid\":" + std::to_string(pid) + ",\"listening_ns\":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(want, 0) == 0) return std::atoll(line.c_str() + want.size());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !std::getenv("STANDIN_RECORD")) {
    std::cerr << "usage: STANDIN_RECORD=file start_latency DATA_DIR MODEL RUNS\n";
    return 2;
  }
  auto state = state::init_app_state(argv[1]);
  if (!state) {
    std::cerr << state.error().text() << "\n";
    return 1;
  }
  QuietApp app;
  bridge::CommandContext ctx{**state, app};
  const std::string start_args = "{\"modelPath\":\"" + std::string(argv[2]) + "\"}";
  std::vector<double> after;
  for (int run = 0; run < std::atoi(argv[3]); ++run) {
    // 500 ms and up in steps that never repeat the back-off's 300 ms rhythm.
    setenv("STANDIN_LISTEN_DELAY_MS", std::to_string(500 + (run * 137) % 600).c_str(), 1);
    auto answer = call(ctx, "local_ai_start_engine", start_args);
    const auto answered_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    if (!answer.ok) {
      std::cout << "{\"error\":\"" << answer.body << "\"}" << std::endl;
      return 1;
    }
    const long pid = static_cast<long>(*(*state)->local_ai().unguarded().pid);
    const long long listened = listened_at(std::getenv("STANDIN_RECORD"), pid);
    if (listened < 0) {
      std::cout << "{\"error\":\"no listen stamp\"}" << std::endl;
      return 1;
    }
    after.push_back(static_cast<double>(answered_ns - listened) / 1e6);
    call(ctx, "local_ai_stop_engine", "{}");
  }
  std::ostringstream out;
  out << "{\"after_listening_ms\":[";
  for (size_t i = 0; i < after.size(); ++i) out << (i ? "," : "") << after[i];
  out << "]}";
  std::cout << out.str() << std::endl;
  std::quick_exit(0);
}
