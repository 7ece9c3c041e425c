// The engine with the stand-in llama-server: start, reuse, switch, the ways a start fails, stop,
// what the engine inherits, its log, and that no engine outlives the process that started it.
// These tests take the engine's ports (15000 and up) and run one at a time. Connections an engine
// leaves in TIME_WAIT keep a port from the next one for a minute, into later tests and runs too, so
// a test looks for the port a start takes right before that start (next_port).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/chat.hpp"
#include "app/cleanup.hpp"
#include "local_ai/engine_log.hpp"
#include "local_ai/paths.hpp"
#include "local_ai/start.hpp"
#include "state/app_state.hpp"
#include "support/command_call.hpp"
#include "support/env_override.hpp"
#include "support/fake_app_handle.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "util/runtime.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace pelorn::local_ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Whether `pid` has ended (a process that is gone, or a zombie nobody reaped yet).
bool has_ended(pid_t pid, std::chrono::milliseconds limit = 5s) {
  util::UniqueFd fd(::pidfd_open(pid, 0));
  if (!fd) return errno == ESRCH;
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// The engine's ports where connections in TIME_WAIT keep the engine's search away, each with the
// time until the last of them there ends. An engine that closed a connection first, or was ended
// with one open, leaves them for a minute, into the next test or run.
std::map<std::uint16_t, std::chrono::milliseconds> ports_in_time_wait() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  std::map<std::uint16_t, std::chrono::milliseconds> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer)) continue;
    const auto port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
    if (port < kFirstEnginePort || port > kLastEnginePort) continue;
    std::chrono::milliseconds left;
    if (timer.starts_with("03:")) {
      // The kernel's own timer for TIME_WAIT, and for an orphan in FIN_WAIT2 that it keeps the
      // same way: "3:time left", in clock ticks.
      left = std::chrono::milliseconds(std::stoll(timer.substr(3), nullptr, 16) * 1000 / ticks);
    } else if (state == "04" || state == "05" || state == "0B") {
      // FIN_WAIT1, FIN_WAIT2 or CLOSING: closed first on this side, so a full TIME_WAIT is to come.
      left = 60s;
    } else {
      continue;
    }
    auto& last = out[static_cast<std::uint16_t>(port)];
    last = std::max(last, left);
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hundreds of progress lines per start; kept out of the test's own output.
    ::testing::internal::CaptureStderr();
    fs::create_directories(models);
    std::ofstream(models / "a.gguf") << "GGUF tiny model a";
    std::ofstream(models / "b.gguf") << "GGUF tiny model b";
  }
  void TearDown() override { ::testing::internal::GetCapturedStderr(); }

  bridge::Answer call(std::string_view command, const json& args = json::object()) {
    return test::call_command({app->state(), handle}, command, args.dump(), 60s);
  }
  std::string start(const fs::path& model) { return call("local_ai_start_engine", {{"modelPath", model.string()}}).body; }
  std::string status() { return call("local_ai_engine_status").body; }

  // How long a start may take from a test's look at the ports to the engine's own search: a switch
  // stops the old engine and pauses for it first.
  static constexpr auto kSearchWithin = 10s;

  // The port the next start takes, looked for right before it as the engine's search looks: the
  // first free one, 15000 unless connections in TIME_WAIT keep it (see ports_in_time_wait). Such a
  // port turns free when its last one ends, and one below the answer that does so before the
  // start searches would move the engine down, so any ending within kSearchWithin is waited out.
  // For a switch, `replaced` is the running engine's port: the switch stops that engine before it
  // searches, so its port is free again then, unless connections wait in TIME_WAIT there too.
  std::uint16_t next_port(std::optional<std::uint16_t> replaced = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    for (;;) {
      // In this order: a wait that ends between the two looks is one seen to end soon.
      const auto waiting = ports_in_time_wait();
      const auto free = find_available_port();
      if (!free) {
        ADD_FAILURE() << "no free port for the engine";
        return 0;
      }
      std::uint16_t answer = *free;
      if (replaced && *replaced < answer && !waiting.contains(*replaced)) answer = *replaced;
      const bool settled = std::none_of(waiting.begin(), waiting.end(), [&](const auto& w) {
        return w.first < answer && w.second < kSearchWithin;
      });
      if (settled) return answer;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "connections in TIME_WAIT on the engine's ports do not end";
        return answer;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  LocalAiServer& server() { return app->state().local_ai().unguarded(); }

  // One JSON object per start of the stand-in.
  std::vector<json> starts() {
    std::vector<json> out;
    std::ifstream in(record_file);
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line, nullptr, false); !j.is_discarded() && j.contains("args")) out.push_back(j);
    return out;
  }
  // What the stand-in got as arguments for a start on `port`.
  static json six_arguments(const fs::path& model, int port) {
    return json::array({"--model", model.string(), "--port", std::to_string(port), "--n-gpu-layers", "99"});
  }
  std::string status_of(bool running, int port, const fs::path& model, const char* exit_reason = nullptr) {
    return nlohmann::ordered_json{{"binary_ready", false},
                                  {"running", running},
                                  {"port", port},
                                  {"loaded_model", fs::canonical(model).string()},
                                  {"exit_reason", exit_reason ? json(exit_reason) : json(nullptr)}}
        .dump();
  }
  static constexpr const char* kNoEngine =
      R"({"binary_ready":false,"running":false,"port":null,"loaded_model":null,"exit_reason":null})";

  // One request to the local provider, as every AI feature makes it.
  std::future<std::string> ask_local_later() {
    ai::ChatRequest chat;
    chat.provider_type = "local";
    chat.api_key = "the provider's own key";
    chat.model = "m";
    chat.system_text = "Answer with a command.";
    chat.user_text = "list files; my password is hunter2";
    auto work = [](state::AppState& state, ai::ChatRequest chat) -> asio::awaitable<std::string> {
      auto answer = co_await ai::call_ai_provider(state, std::move(chat));
      co_return answer ? *answer : "fail: " + answer.error();
    };
    return asio::co_spawn(util::runtime().io(), work(app->state(), std::move(chat)), asio::use_future);
  }
  std::string ask_local() { return ask_local_later().get(); }

  // The monotonic time at which the stand-in `pid` said its model had loaded.
  std::optional<std::chrono::nanoseconds> loaded_at(pid_t pid) {
    std::ifstream in(record_file);
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line, nullptr, false); !j.is_discarded() && j.contains("loaded_ns") && j["pid"] == pid)
        return std::chrono::nanoseconds(j["loaded_ns"].get<std::int64_t>());
    return std::nullopt;
  }

  // Takes the port of each of the `count` engine starts after the first `skip` as soon as the
  // start is recorded, before the engine binds it: listening there as another server would, or
  // with a socket that is only bound. The sockets go to `held`, read once the thread has ended.
  std::jthread take_ports(size_t skip, int count, bool listens, std::vector<util::UniqueFd>& held) {
    return std::jthread([this, skip, count, listens, &held](std::stop_token stop) {
      for (size_t next = skip; !stop.stop_requested() && held.size() < static_cast<size_t>(count);) {
        auto seen = starts();
        for (; next < seen.size() && held.size() < static_cast<size_t>(count); ++next) {
          const int port = std::stoi(seen[next]["args"][3].get<std::string>());
          held.push_back(listens ? util::UniqueFd(test::listen_loopback(static_cast<std::uint16_t>(port))) : bind_only(port));
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // A socket bound to 127.0.0.1:port without SO_REUSEADDR, or none when it cannot be.
  static util::UniqueFd bind_only(int port) {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
  }

  // Asks the engine once, as the page does, and stays until the engine closes the idle
  // connection: the engine's end then waits in TIME_WAIT on the port.
  static void stay_until_closed(std::uint16_t port) {
    util::UniqueFd fd(test::connect_loopback(port));
    ASSERT_TRUE(fd);
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buffer[4096];
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the engine kept the connection";
      if (::recv(fd.get(), buffer, sizeof buffer, 0) <= 0) break;
    }
  }

  // One plain HTTP request to the engine: its status code and body.
  static std::string ask_engine(std::uint16_t port, const std::string& method, const std::string& path,
                                const std::string& key = "") {
    const std::string body = method == "POST" ? R"({"messages":[{"role":"user","content":"hi"}]})" : "";
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!key.empty()) request += "Authorization: Bearer " + key + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string reply = test::exchange(port, request, true);
    const auto head_end = reply.find("\r\n\r\n");
    if (reply.size() < 12 || head_end == std::string::npos) return "no answer: " + reply;
    return reply.substr(9, 3) + " " + reply.substr(head_end + 4);
  }

  test::TempDir home;
  fs::path data = home / "pelorn";
  fs::path models = data / "models";
  fs::path record_file = home / "stand-in.jsonl";
  test::EnvOverride xdg{"XDG_DATA_HOME", home.path().string()};
  test::EnvOverride engine{"LLAMA_SERVER_PATH", PELORN_STAND_IN_ENGINE};
  test::EnvOverride record{"STANDIN_RECORD", record_file.string()};
  std::unique_ptr<test::TestAppState> app = std::make_unique<test::TestAppState>();
  test::FakeAppHandle handle;
};

TEST_F(Engine, StartsOnTheFirstFreePortWithExactlySixArguments) {
  // The path goes to the engine as it was sent; the state keeps the file's canonical path.
  const fs::path sent = data / "models" / "." / "a.gguf";
  const auto port = next_port();
  EXPECT_EQ(start(sent), std::to_string(port));
  auto seen = starts();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["args"], six_arguments(sent, port));
  EXPECT_EQ(status(), status_of(true, port, models / "a.gguf"));

  // Its record names the engine process, and this process as the one it runs for, for the next
  // start-up's clean-up.
  std::vector<std::string> lines;
  std::istringstream recorded(read_file(engine_record_path(data)));
  for (std::string line; std::getline(recorded, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << recorded.str();
  EXPECT_EQ(lines[0], std::to_string(seen[0]["pid"].get<int>()));
  EXPECT_TRUE(lines[2].ends_with("/llama-server")) << lines[2];
  EXPECT_EQ(lines[3], std::to_string(::getpid()));
}

TEST_F(Engine, TakesTheNextPortWhenAnotherProgramHoldsTheFirst) {
  const auto first = next_port();
  auto stranger = util::UniqueFd(test::listen_loopback(first));
  ASSERT_TRUE(stranger);
  const auto next = next_port();
  EXPECT_EQ(start(models / "a.gguf"), std::to_string(next));
  EXPECT_EQ(starts().at(0)["args"], six_arguments(models / "a.gguf", next));
}

TEST_F(Engine, ReusesTheRunningEngineForTheSameFileHoweverItIsWritten) {
  const auto port = std::to_string(next_port());
  EXPECT_EQ(start(models / "a.gguf"), port);
  EXPECT_EQ(start(data / "models" / ".." / "models" / "a.gguf"), port);
  fs::create_symlink(models / "a.gguf", home / "link.gguf");
  EXPECT_EQ(start(home / "link.gguf"), port);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Engine, AnotherModelReplacesTheRunningEngine) {
  const auto port = next_port();
  EXPECT_EQ(start(models / "a.gguf"), std::to_string(port));
  const pid_t first_engine = server().process->child.pid();
  // The old engine is stopped first, so its port is free again for the new one.
  const auto replacing = next_port(port);
  EXPECT_EQ(start(models / "b.gguf"), std::to_string(replacing));
  EXPECT_TRUE(has_ended(first_engine));
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_EQ(status(), status_of(true, replacing, models / "b.gguf"));

  // A start with a missing model stops the running engine before it answers.
  const pid_t second = server().process->child.pid();
  auto missing = call("local_ai_start_engine", {{"modelPath", (models / "c.gguf").string()}});
  EXPECT_EQ(missing.body, "Model file not found: " + (models / "c.gguf").string());
  EXPECT_TRUE(has_ended(second));
  EXPECT_EQ(status(), kNoEngine);
  EXPECT_FALSE(fs::exists(engine_record_path(data)));
}

TEST_F(Engine, AnEngineThatDiesAtOnceLeavesItsPortAndModelBehind) {
  test::EnvOverride mode("STANDIN_MODE", "exit-at-once");
  const auto port = next_port();
  auto started = call("local_ai_start_engine", {{"modelPath", (models / "a.gguf").string()}});
  EXPECT_EQ(started.body,
            "llama-server process died immediately after startup. Check the binary file and dependencies.");
  EXPECT_EQ(status(), status_of(false, port, models / "a.gguf", "llama-server exited (exit code 1)"));
  EXPECT_FALSE(fs::exists(engine_record_path(data)));  // it was reaped

  EXPECT_EQ(call("local_ai_stop_engine").body, "null");
  EXPECT_EQ(status(), kNoEngine);
}

TEST_F(Engine, AnEngineThatCrashesLaterReadsAsNotRunning) {
  test::EnvOverride mode("STANDIN_MODE", "crash-after-listen");
  test::EnvOverride after("STANDIN_CRASH_AFTER_MS", "3000");
  const auto port = next_port();
  EXPECT_EQ(start(models / "a.gguf"), std::to_string(port));
  // Reaped once seen, so no zombie counts as running and the record goes.
  EXPECT_TRUE(eventually(
      [&] { return status() == status_of(false, port, models / "a.gguf", "llama-server exited (signal 6)"); }));
  EXPECT_EQ(server().process->child.exit_status(), (platform::ExitStatus{true, SIGABRT}));
  EXPECT_FALSE(fs::exists(engine_record_path(data)));
}

TEST_F(Engine, AnEngineThatEndsWhileLoadingSaysHowAndWhereItsLogIs) {
  test::EnvOverride mode("STANDIN_MODE", "exit-unlistened");
  test::EnvOverride after("STANDIN_EXIT_AFTER_MS", "400");
  const auto port = next_port();
  auto started = call("local_ai_start_engine", {{"modelPath", (models / "a.gguf").string()}});
  EXPECT_EQ(started.body, "llama-server failed to start: llama-server exited before listening on port " +
                              std::to_string(port) +
                              " (exit code 1); see " +
                              (data / "logs" / "llama-server.log").string() +
                              " (llama-server: main: exiting due to model loading error)");
  EXPECT_EQ(status(), kNoEngine);
  EXPECT_TRUE(eventually([&] {
    return read_file(data / "logs" / "llama-server.log").find("exiting due to model loading error") != std::string::npos;
  }));
}

TEST_F(Engine, APortTakenBeforeTheEngineBindsItIsSaidAndTheNextFreePortTried) {
  // The ports were free when they were chosen; another program takes each before the engine
  // binds it, listening there or with a socket only bound (which refuses connections).
  struct Case {
    const char* label;
    bool listens;
    int taken;              // how many starts in a row lose their port
    const char* delay_ms;   // before the engine binds: it dies within the first look, or later
    const char* log_prefix; // STANDIN_LOG_PREFIX
    std::function<std::string(const std::string& port)> failure;  // empty: the last try serves
  } cases[] = {
      {"another program listens there", true, 1, "300", nullptr, nullptr},
      {"a bound socket, the engine ends at once", false, 1, "40", nullptr, nullptr},
      {"a bound socket, the engine ends while waited for", false, 2, "300", "1", nullptr},
      {"every try is taken by a listener", true, 3, "300", nullptr,
       [](const std::string& port) { return "llama-server failed to start: port " + port + " is in use by another program"; }},
      {"every try is taken by a bound socket", false, 3, "300", "1",
       [](const std::string& port) {
         return "llama-server failed to start: port " + port + " is in use (llama-server: main: couldn't bind HTTP server "
                "socket, hostname: 127.0.0.1, port: " + port + ")";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::EnvOverride delay("STANDIN_LISTEN_DELAY_MS", c.delay_ms);
    test::EnvOverride prefix("STANDIN_LOG_PREFIX", c.log_prefix);
    const size_t before = starts().size();
    std::vector<util::UniqueFd> held;
    std::string said;
    {
      std::jthread taker = take_ports(before, c.taken, c.listens, held);
      ::testing::internal::GetCapturedStderr();
      ::testing::internal::CaptureStderr();
      auto answer = call("local_ai_start_engine", {{"modelPath", (models / "a.gguf").string()}});
      said = ::testing::internal::GetCapturedStderr();
      ::testing::internal::CaptureStderr();
      taker.join();
      auto seen = starts();
      ASSERT_EQ(seen.size(), before + c.taken + (c.failure ? 0 : 1)) << answer.body;
      std::vector<std::string> ports;
      for (size_t i = before; i < seen.size(); ++i) ports.push_back(seen[i]["args"][3]);
      for (size_t i = 1; i < ports.size(); ++i) EXPECT_LT(std::stoi(ports[i - 1]), std::stoi(ports[i]));
      for (size_t i = before; i < before + c.taken; ++i) EXPECT_TRUE(has_ended(seen[i]["pid"].get<int>()));
      // Each lost port that another try follows is said.
      for (size_t i = 0; i + 1 < ports.size(); ++i)
        EXPECT_NE(said.find(">>> [MOD] Port " + ports[i] + " is in use, starting llama-server on the next free port\n"),
                  std::string::npos)
            << ports[i];
      if (c.failure) {
        EXPECT_EQ(answer.body, c.failure(ports.back()));
        EXPECT_EQ(status(), kNoEngine);
      } else {
        EXPECT_EQ(answer.body, ports.back());
        EXPECT_EQ(ask_local(), "ok");
      }
    }
    for (const auto& fd : held) EXPECT_TRUE(fd) << "a port could not be taken in time";
    EXPECT_EQ(call("local_ai_stop_engine").body, "null");
  }
}

TEST_F(Engine, AnEngineThatNeverListensIsEndedAfterTheTimeout) {
  test::EnvOverride mode("STANDIN_MODE", "never-listen");
  StartOptions options;
  options.ready_timeout = 2s;
  const auto port = next_port();
  auto work = [&]() -> asio::awaitable<std::string> {
    auto access = co_await app->state().local_ai().write();
    std::string model = (models / "a.gguf").string(), binary = PELORN_STAND_IN_ENGINE;
    auto started = co_await local_ai::start(*access, std::move(model), std::move(binary), options);
    co_return started ? std::to_string(*started) : started.error();
  };
  auto answer = asio::co_spawn(util::runtime().io(), work(), asio::use_future);
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answer.get(),
            "llama-server failed to start: Timeout waiting for port " + std::to_string(port) +
                " to listen (waited 2 seconds)");
  EXPECT_TRUE(has_ended(starts().at(0)["pid"].get<int>()));
  EXPECT_FALSE(server().pid);
  EXPECT_FALSE(fs::exists(engine_record_path(data)));
}

TEST_F(Engine, StopEndsAnEngineThatIgnoresSigterm) {
  test::EnvOverride mode("STANDIN_MODE", "ignore-term");
  const auto port = next_port();
  EXPECT_EQ(start(models / "a.gguf"), std::to_string(port));
  const pid_t pid = server().process->child.pid();
  ASSERT_TRUE(fs::exists(engine_record_path(data)));

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(call("local_ai_stop_engine").body, "null");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_TRUE(has_ended(pid, 0ms));
  EXPECT_FALSE(fs::exists(engine_record_path(data)));
  EXPECT_EQ(status(), kNoEngine);
}

TEST_F(Engine, TheEngineInheritsOnlyItsStandardStreams) {
  // Descriptors of ours that any library might open without close-on-exec.
  util::UniqueFd file(::open("/dev/null", O_RDONLY));
  util::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file && socket);
  const auto port = next_port();
  EXPECT_EQ(start(models / "a.gguf"), std::to_string(port));
  auto seen = starts().at(0);
  EXPECT_EQ(seen["fds"], json::array({0, 1, 2}));
  EXPECT_EQ(seen["stdin"], "/dev/null");
}

TEST_F(Engine, EngineOutputGoesToALogThatIsRotated) {
  const fs::path log = data / "logs" / "llama-server.log";
  fs::path old = log;
  old += ".1";
  const auto port = next_port();
  const auto first = std::to_string(port);
  {
    // More than one file's worth before it listens.
    test::EnvOverride output("STANDIN_OUTPUT_BYTES", std::to_string(kEngineLogLimit + 1000));
    EXPECT_EQ(start(models / "a.gguf"), first);
  }
  ASSERT_TRUE(eventually([&] { return read_file(log).find("listening on http://127.0.0.1:" + first) != std::string::npos; }));
  EXPECT_EQ(fs::file_size(old), kEngineLogLimit);
  EXPECT_LT(fs::file_size(log), kEngineLogLimit);
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Each start begins a fresh file; the last one is kept beside it.
  EXPECT_EQ(start(models / "b.gguf"), std::to_string(next_port(port)));
  ASSERT_TRUE(eventually([&] { return read_file(log).find("listening on") != std::string::npos; }));
  EXPECT_NE(read_file(old).find("listening on http://127.0.0.1:" + first), std::string::npos);
  EXPECT_EQ(read_file(log).find("a line of model loading output"), std::string::npos);
}

TEST_F(Engine, DestroyingTheStateEndsTheEngine) {
  const auto port = next_port();
  EXPECT_EQ(start(models / "a.gguf"), std::to_string(port));
  const pid_t pid = server().process->child.pid();
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  app.reset();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                ">>> [MOD] Cleaning up llama-server process (PID: " + std::to_string(pid) + ") on app shutdown\n"),
            std::string::npos);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(has_ended(pid, 0ms));
  EXPECT_FALSE(fs::exists(engine_record_path(data)));
}

TEST_F(Engine, AnEngineThatEndsSaysWhyWithItsLogsErrorLine) {
  // Not a model: the engine exits at once, before it listens. The model file is named first, and
  // the log's line comes without the prefix of either log format.
  std::ofstream(models / "notes.gguf") << "this is no model";
  for (const char* prefix : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(prefix ? "the newer log prefix" : "plain log lines");
    test::EnvOverride format("STANDIN_LOG_PREFIX", prefix);
    auto started = call("local_ai_start_engine", {{"modelPath", (models / "notes.gguf").string()}});
    EXPECT_EQ(started.body,
              "The model file could not be loaded (llama-server: invalid magic characters: 'this', expected 'GGUF'). "
              "llama-server process died immediately after startup. Check the binary file and dependencies.");
  }

  // Listening, then gone while loading: the status says why.
  test::EnvOverride mode("STANDIN_MODE", "exit-while-loading");
  test::EnvOverride load("STANDIN_LOAD_DELAY_MS", "60000");
  test::EnvOverride after("STANDIN_EXIT_AFTER_MS", "700");
  const auto port = next_port();
  EXPECT_EQ(start(models / "a.gguf"), std::to_string(port));
  const char* reason =
      "llama-server exited (exit code 1) (llama-server: error loading model: tensor 'blk.0.attn_q.weight' data is "
      "not within the file bounds)";
  EXPECT_TRUE(eventually([&] { return status() == status_of(false, port, models / "a.gguf", reason); })) << status();

  // A request waiting for the model meanwhile is refused, not sent anywhere, and the state the
  // engine left goes.
  const auto replacing = next_port(port);
  EXPECT_EQ(start(models / "b.gguf"), std::to_string(replacing));
  auto waiting = ask_local_later();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "fail: Local AI engine is not running. Start it first.");
  EXPECT_EQ(status(), kNoEngine);
}

TEST_F(Engine, EachStartGivesTheEngineANewKeyThatItsCompletionsNeed) {
  const auto port = next_port();
  EXPECT_EQ(start(models / "a.gguf"), std::to_string(port));
  const std::string key = server().api_key;
  EXPECT_GE(key.size(), 32u);
  // Handed over in the environment; the arguments stay the six.
  const pid_t pid = server().process->child.pid();
  std::string environment = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::replace(environment.begin(), environment.end(), '\0', '\n');
  EXPECT_NE(environment.find("\nLLAMA_API_KEY=" + key + "\n"), std::string::npos);
  EXPECT_EQ(starts().at(0)["args"], six_arguments(models / "a.gguf", port));

  const std::string refused = R"(401 {"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})";
  struct Case {
    const char* method;
    const char* path;
    std::string key;
    std::string answer;  // its start
  } cases[] = {
      {"POST", "/v1/chat/completions", "", refused},
      {"POST", "/v1/chat/completions", "not-the-key", refused},
      {"POST", "/v1/chat/completions", key, R"(200 {"choices":)"},
      {"GET", "/health", "", R"(200 {"status":"ok"})"},
      {"GET", "/v1/models", "", R"(200 {"object":"list")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " with key '" + c.key + "'");
    EXPECT_TRUE(ask_engine(port, c.method, c.path, c.key).starts_with(c.answer));
  }
  EXPECT_EQ(ask_local(), "ok");

  const auto replacing = next_port(port);
  EXPECT_EQ(start(models / "b.gguf"), std::to_string(replacing));
  EXPECT_NE(server().api_key, key);
  EXPECT_EQ(ask_local(), "ok");
}

TEST_F(Engine, ARequestWhileTheModelLoadsWaitsForItThenAnswersOnEitherServer) {
  test::EnvOverride load("STANDIN_LOAD_DELAY_MS", "1500");
  test::EnvOverride reply("STANDIN_REPLY", "ls -la");
  struct Case {
    const char* label;
    const char* models_while_loading;  // STANDIN_MODELS_WHILE_LOADING
    const char* model_list;            // how GET /v1/models answers while the model loads
  } cases[] = {{"a current server", nullptr, "503 "}, {"an older server", "1", "200 "}};
  std::optional<std::uint16_t> running;  // the second case replaces the first one's engine
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::EnvOverride models_early("STANDIN_MODELS_WHILE_LOADING", c.models_while_loading);
    const auto port = next_port(running);
    running = port;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(start(c.models_while_loading ? models / "b.gguf" : models / "a.gguf"), std::to_string(port));
    EXPECT_TRUE(ask_engine(port, "GET", "/health").starts_with("503 ")) << "the start answered after the load";
    EXPECT_TRUE(ask_engine(port, "GET", "/v1/models").starts_with(c.model_list));
    EXPECT_EQ(ask_local(), "ls -la");
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_GE(answered - before, 1500ms);
    // Not before the engine's own log says the model has loaded.
    const auto loaded = loaded_at(server().process->child.pid());
    ASSERT_TRUE(loaded);
    EXPECT_GE(answered.time_since_epoch(), *loaded);
    EXPECT_NE(read_file(data / "logs" / "llama-server.log").find("main: model loaded"), std::string::npos);
  }
}

TEST_F(Engine, NothingIsSentToAProgramListeningOnADeadEnginesPort) {
  struct Case {
    const char* label;
    const char* mode;  // STANDIN_MODE
  } cases[] = {{"died at once", "exit-at-once"}, {"killed after it served", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::EnvOverride mode("STANDIN_MODE", c.mode);
    const auto port = next_port();
    call("local_ai_start_engine", {{"modelPath", (models / "a.gguf").string()}});
    if (!c.mode) {
      EXPECT_EQ(ask_local(), "ok");
      ::kill(server().process->child.pid(), SIGKILL);
      EXPECT_TRUE(has_ended(server().process->child.pid()));
    }
    ASSERT_EQ(server().port, port);
    util::UniqueFd stranger(test::listen_loopback(port));
    ASSERT_TRUE(stranger);
    EXPECT_EQ(ask_local(), "fail: Local AI engine is not running. Start it first.");
    pollfd p{stranger.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached the other program";
    EXPECT_EQ(status(), kNoEngine);  // the state it left is cleared
  }
}

TEST_F(Engine, ASwitchRightAfterAStopTakesAPortEitherServerCanBind) {
  // The engine closes the page's idle connections itself, leaving them in TIME_WAIT on its port
  // for a minute: an older server, which binds without SO_REUSEADDR, cannot have that port.
  test::EnvOverride idle("STANDIN_IDLE_CLOSE_MS", "100");
  for (const char* no_reuse : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(no_reuse ? "an older server" : "a current server");
    test::EnvOverride reuse("STANDIN_NO_ADDRESS_REUSE", no_reuse);
    const size_t before = starts().size();
    const auto a_port = next_port();
    const std::string a = start(models / "a.gguf");
    ASSERT_EQ(a, std::to_string(a_port));
    ASSERT_EQ(a, starts().back()["args"][3]);
    stay_until_closed(a_port);
    EXPECT_EQ(call("local_ai_stop_engine").body, "null");
    ASSERT_FALSE(bind_only(a_port)) << "no connection in TIME_WAIT";

    // The first port free of such connections.
    const auto b_port = next_port();
    const std::string b = start(models / "b.gguf");
    EXPECT_NE(b, a);
    EXPECT_EQ(b, std::to_string(b_port));
    EXPECT_EQ(b, starts().back()["args"][3]);
    EXPECT_EQ(ask_local(), "ok");
    // And a switch without a stop between: the old engine's port keeps its connection in
    // TIME_WAIT after that engine is stopped.
    stay_until_closed(b_port);
    const auto again_port = next_port(b_port);
    const std::string again = start(models / "a.gguf");
    EXPECT_NE(again, b);
    EXPECT_EQ(again, std::to_string(again_port));
    EXPECT_EQ(ask_local(), "ok");
    // One spawn per start: none lost its port.
    EXPECT_EQ(starts().size(), before + 3);
    EXPECT_EQ(call("local_ai_stop_engine").body, "null");
  }
}

TEST_F(Engine, AStopDuringAStartLeavesNoEngineRunning) {
  // A stop sent right behind the start, again and again: the two tasks then race for the worker
  // threads, and the order the calls were sent in must decide all the same.
  std::vector<int> delays(20, 0);
  delays.insert(delays.end(), {50, 100, 150});
  for (std::size_t round = 0; round < delays.size(); ++round) {
    const int delay_ms = delays[round];
    SCOPED_TRACE(::testing::Message() << "round " << round << ", stop after " << delay_ms << " ms");
    const auto port = next_port();
    auto started = test::start_command({app->state(), handle}, "local_ai_start_engine",
                                       json{{"modelPath", (models / "a.gguf").string()}}.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    EXPECT_EQ(call("local_ai_stop_engine").body, "null");
    auto nothing_runs = [&] {
      for (const auto& seen : starts())
        if (!has_ended(seen["pid"].get<int>(), 0ms)) return false;
      return status() == kNoEngine;
    };
    EXPECT_TRUE(nothing_runs());
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
    const std::string answer = started.get().body;
    EXPECT_TRUE(answer == std::to_string(port) || answer == "llama-server start cancelled: the engine was stopped")
        << answer;
    EXPECT_TRUE(nothing_runs());
  }
}

// Runs the starter program; gives its pid and what it printed ("<port> <engine pid>").
std::pair<pid_t, std::string> run_starter(const fs::path& db_dir, const fs::path& model, const char* then) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = PELORN_ENGINE_STARTER, db = db_dir.string(), model_text = model.string(), how = then;
  char* argv[] = {program.data(), db.data(), model_text.data(), how.data(), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  return {pid, line};
}

TEST_F(Engine, NoEngineOutlivesTheProcessThatStartedIt) {
  struct Case {
    const char* label;
    const char* then;  // what the starter does once the engine runs
  } cases[] = {{"killed", "wait"}, {"ends as the application ends", "exit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir db;
    const auto expected = next_port();
    auto [starter, printed] = run_starter(db.path(), models / "a.gguf", c.then);
    ASSERT_GT(starter, 0);
    std::istringstream fields(printed);
    int port = 0;
    pid_t engine_pid = 0;
    ASSERT_TRUE(fields >> port >> engine_pid) << printed;
    EXPECT_EQ(port, expected);
    if (std::string(c.then) == "wait") ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    EXPECT_TRUE(has_ended(engine_pid));
    // The next start-up finds the record of an engine that is already gone.
    EXPECT_EQ(app::end_leftover_inference_server(data), platform::LeftoverOutcome::Stale);
  }
}

}  // namespace
}  // namespace pelorn::local_ai
