// Holds one SSH session of Pelorn's backend for the benchmarks, without a window: connects to the
// given sshd with a password (and, given a remote port, starts a local forward from 127.0.0.1 to
// 127.0.0.1:<remote port>), prints the forward's port or "ready", then answers commands read from
// standard input until it closes:
//   echo N   types 'a' and waits for its echo, then DEL and waits for the erase ("\b"), N times,
//            each key sent as the page sends it (the `ssh_write` command through the command
//            table) and timed until the data event carrying its echo is emitted; prints
//            {"a": [ms...], "backspace": [ms...]}
//
//   session_driver DATA_DIR SSHD_PORT USER PASSWORD [REMOTE_PORT]
//   env PELORN_FORWARD_SESSION=own puts the forward on a session of its own
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_session.hpp"
#include "bridge/app_handle.hpp"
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
      auto second = run(commands::ssh_connect(ctx, "bench", 80, 24));
      if (!second) {
        std::cerr << second.error() << "\n";
        return 1;
      }
      forward_session = *second;
    }
    auto started =
        run(commands::port_forward_start(ctx, forward_session, "bench", "127.0.0.1", 0, "127.0.0.1", remote_port));
    if (!started) {
      std::cerr << started.error().text() << "\n";
      return 1;
    }
    std::cout << (*state)->forwards().find("bench")->local_endpoint().port() << std::endl;
  } else {
    std::cout << "ready" << std::endl;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    int count = 0;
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
