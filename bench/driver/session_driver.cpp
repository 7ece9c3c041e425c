// Holds one SSH session of Pelorn's backend for the benchmarks, without a window: connects to the
// given sshd with a password (and, given a remote port, starts a local forward from 127.0.0.1 to
// 127.0.0.1:<remote port>), prints the forward's port or "ready", then answers commands read from
// standard input until it closes:
//   echo N   types 'a' and waits for its echo, then DEL and waits for the erase ("\b"), N times,
//            each key sent as the page sends it (the `ssh_write` command through the command
//            table) and timed until the data event carrying its echo is emitted; prints
//            {"a": [ms...], "backspace": [ms...]}
//
//   engine MODEL  starts the local engine on MODEL through `local_ai_start_engine` and, until that
//            answers, asks for `local_ai_engine_status` every 200 ms as the settings tab does;
//            prints "started" at once (keys typed next are timed while the start waits)
//   engine-wait   waits for that start to answer and stops the engine again; prints
//            {"answer": ..., "statuses": N}
//
//   session_driver DATA_DIR SSHD_PORT USER PASSWORD [REMOTE_PORT]
//   env PELORN_FORWARD_SESSION=own puts the forward on a session of its own
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_session.hpp"
#include "bridge/app_handle.hpp"
#include "commands/page.hpp"
#include "commands/port_forward.hpp"

namespace {

using namespace pelorn;
using bench::run;
using bench::type_key;

// Collects the watched session's output as the page would receive it.
class TerminalApp : public bridge::AppHandle {
 public:
  Result<void> emit(std::string_view event, std::string payload) override {
    return emit_held(event, std::move(payload), 0);
  }
  Result<void> emit_held(std::string_view event, std::string payload, size_t) override {
    if (event.rfind("ssh://data/", 0) != 0) return {};
    const auto now = bench::Clock::now();
    {
      std::lock_guard lock(mu_);
      if (!terminal_.empty() && event != terminal_) return {};
    }
    output.take(payload, now);
    return {};
  }
  bool has_listeners(std::string_view) const override { return true; }
  void request_exit(int) override {}

  // From now on only this session's output counts.
  void watch_only(const std::string& session) {
    std::lock_guard lock(mu_);
    terminal_ = "ssh://data/" + session;
  }

  bench::TerminalOutput output;

 private:
  std::mutex mu_;
  std::string terminal_;
};

// A start of the local engine with the status asked for meanwhile, as the page does while the
// engine loads. The asks are not awaited one by one: each waits on the engine state for as long as
// the start holds it, which is the load this puts on the runtime.
class EngineLoad {
 public:
  EngineLoad(bridge::CommandContext ctx, const std::string& model) : ctx_(ctx) {
    static const bridge::Command* start = bridge::command_table().find("local_ai_start_engine");
    auto args = bridge::parse_json("{\"modelPath\":\"" + model + "\"}");
    auto answered = std::make_shared<std::promise<bridge::Answer>>();
    answer_ = answered->get_future();
    start->run(ctx, std::move(*args), [answered](bridge::Answer a) { answered->set_value(std::move(a)); });
    poller_ = std::thread([answer = answer_, statuses = statuses_, ctx] {
      static const bridge::Command* status = bridge::command_table().find("local_ai_engine_status");
      while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
        status->run(ctx, *bridge::parse_json("{}"), [statuses](bridge::Answer) { ++*statuses; });
    });
  }
  // The start's answer, and how many status asks were answered by then. The engine is stopped,
  // so the next start spawns a new one.
  std::string finish() {
    poller_.join();
    auto a = answer_.get();
    static const bridge::Command* stop = bridge::command_table().find("local_ai_stop_engine");
    std::promise<void> stopped;
    stop->run(ctx_, *bridge::parse_json("{}"), [&](bridge::Answer) { stopped.set_value(); });
    stopped.get_future().wait();
    return "{\"answer\":\"" + a.body + "\",\"statuses\":" + std::to_string(statuses_->load()) + "}";
  }

 private:
  bridge::CommandContext ctx_;
  std::shared_future<bridge::Answer> answer_;
  std::shared_ptr<std::atomic<int>> statuses_ = std::make_shared<std::atomic<int>>(0);
  std::thread poller_;
};

std::string json_list(const std::vector<double>& values) {
  std::ostringstream out;
  out << '[';
  for (size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
  out << ']';
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: session_driver DATA_DIR SSHD_PORT USER PASSWORD [REMOTE_PORT]\n";
    return 2;
  }
  auto state = state::init_app_state(argv[1]);
  if (!state) {
    std::cerr << state.error().text() << "\n";
    return 1;
  }
  TerminalApp app;
  bridge::CommandContext ctx{**state, app};
  auto session = bench::connect_bench_session(ctx, app.output, std::atoi(argv[2]), argv[3], argv[4]);
  if (!session) {
    std::cerr << session.error() << "\n";
    return 1;
  }
  app.output.wait_quiet(std::chrono::milliseconds(500));
  app.watch_only(*session);
  if (argc == 6) {
    const auto remote_port = static_cast<std::uint16_t>(std::atoi(argv[5]));
    // PELORN_FORWARD_SESSION=own: the forward runs on a second session (another tab's connection)
    // and the keys are typed in the first; by default both share one.
    std::string forward_session = *session;
    if (const char* own = std::getenv("PELORN_FORWARD_SESSION"); own && std::string(own) == "own") {
      auto second = run(commands::ssh_connect(ctx, commands::page_of_call(ctx), "bench", 80, 24));
      if (!second) {
        std::cerr << second.error() << "\n";
        return 1;
      }
      forward_session = *second;
    }
    auto started =
        run(commands::port_forward_start(ctx, commands::page_of_call(ctx), forward_session, "bench", "127.0.0.1", 0,
                                         "127.0.0.1", remote_port));
    if (!started) {
      std::cerr << started.error().text() << "\n";
      return 1;
    }
    std::cout << (*state)->forwards().find("bench")->local_endpoint().port() << std::endl;
  } else {
    std::cout << "ready" << std::endl;
  }

  std::string line;
  std::unique_ptr<EngineLoad> engine;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    int count = 0;
    if (line.rfind("engine ", 0) == 0) {
      engine = std::make_unique<EngineLoad>(ctx, line.substr(7));
      std::cout << "started" << std::endl;
      continue;
    }
    if (line == "engine-wait") {
      std::cout << (engine ? engine->finish() : "{\"error\":\"no engine start\"}") << std::endl;
      engine.reset();
      continue;
    }
    if (!(in >> verb >> count) || verb != "echo" || count <= 0) {
      std::cout << "{\"error\":\"unknown command\"}" << std::endl;
      continue;
    }
    std::vector<double> typed, erased;
    std::string error;
    for (int i = 0; i < count && error.empty(); ++i) {
      auto a = type_key(ctx, app.output, *session, 'a', 'a');
      if (!a) {
        error = "no echo of 'a'";
        break;
      }
      typed.push_back(*a);
      auto del = type_key(ctx, app.output, *session, 0x7f, '\b');
      if (!del) {
        error = "no erase after DEL";
        break;
      }
      erased.push_back(*del);
    }
    if (!error.empty())
      std::cout << "{\"error\":\"" << error << "\"}" << std::endl;
    else
      std::cout << "{\"a\":" << json_list(typed) << ",\"backspace\":" << json_list(erased) << "}" << std::endl;
  }
  std::fflush(nullptr);
  std::quick_exit(0);
}
