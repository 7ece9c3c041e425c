// The engine's pieces that need no running engine: the readiness back-off, the port scan, and the
// commands on an empty state or before anything is spawned.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_ai/engine_log.hpp"
#include "local_ai/health_check.hpp"
#include "local_ai/start.hpp"
#include "support/command_call.hpp"
#include "support/env_override.hpp"
#include "support/fake_app_handle.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "util/unique_fd.hpp"

namespace pelorn::local_ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ReadinessBackoff, DoublesFrom10msThenStaysAt300ms) {
  const std::pair<unsigned, int> cases[] = {{0, 10},   {1, 20},   {2, 40},   {3, 80},
                                            {4, 160},  {5, 300},  {6, 300},  {1000, 300}};
  for (auto [attempt, ms] : cases) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(backoff_delay(attempt), std::chrono::milliseconds(ms));
  }
}

TEST(PortScan, TakesTheFirstPortThatCanListen) {
  // Three free ports in a row from the system's own range, away from the engine's, so that the
  // engine's tests may run meanwhile.
  auto free = [](std::uint16_t port) { return bool(util::UniqueFd(test::listen_loopback(port))); };
  std::uint16_t first = 0;
  for (int tries = 0; tries < 50 && first == 0; ++tries) {
    const std::uint16_t p = test::free_loopback_port();
    if (p < 65000 && free(p + 1) && free(p + 2)) first = p;
  }
  ASSERT_NE(first, 0);
  const std::uint16_t last = first + 2;

  struct Case {
    const char* label;
    std::vector<int> held;  // offsets from `first`
    std::optional<std::uint16_t> answer;
  } cases[] = {
      {"all free", {}, first},
      {"first held", {0}, first + 1},
      {"a gap", {0, 2}, first + 1},
      {"all held", {0, 1, 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<util::UniqueFd> held;
    for (int offset : c.held) held.emplace_back(test::listen_loopback(first + offset));
    EXPECT_EQ(find_available_port(first, last), c.answer);
  }
}

TEST(PortScan, APortLeftInTimeWaitByTheLastEngineIsPassedOver) {
  util::UniqueFd listener(test::listen_loopback(0));
  ASSERT_TRUE(listener);
  const std::uint16_t port = test::port_of(listener.get());
  util::UniqueFd client(test::connect_loopback(port));
  util::UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(client && served);
  // The server closes first, as an engine closes an idle connection: its end waits in TIME_WAIT,
  // and an engine that binds without SO_REUSEADDR cannot have the port for a minute.
  served.reset();
  char byte;
  ASSERT_EQ(::recv(client.get(), &byte, 1, 0), 0);
  client.reset();
  listener.reset();
  EXPECT_EQ(find_available_port(port, port), std::nullopt);
}

TEST(EngineLog, TheReasonIsTheCauseLineOfEitherLogFormat) {
  test::TempDir dir;
  const fs::path log = dir / "llama-server.log";
  using Cause = LoggedFailure::Cause;
  struct Case {
    const char* label;
    std::string log;
    std::optional<std::string> line;
    Cause cause = Cause::Other;
  } cases[] = {
      {"plain lines: the first error, without the function names",
       "main: loading model\n"
       "gguf_init_from_file_impl: invalid magic characters: 'this', expected 'GGUF'\n"
       "llama_model_load: error loading model: failed to load model\n",
       "invalid magic characters: 'this', expected 'GGUF'", Cause::ModelFile},
      {"the newer prefix: time and level go, only an E line counts",
       "0.00.000.512 I main: loading model\n"
       "0.00.001.020 W load_backend: failed to find ggml_backend_init in /usr/lib\n"
       "0.00.004.039 E gguf_init_from_reader: invalid magic characters: 'this', expected 'GGUF'\n"
       "0.00.004.040 E llama_model_load: error loading model\n",
       "invalid magic characters: 'this', expected 'GGUF'", Cause::ModelFile},
      {"a bind failure, plain", "main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 15000\n",
       "main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 15000", Cause::PortInUse},
      {"a bind failure, prefixed", "12.03.004.039 E main: couldn't bind HTTP server socket, hostname: 127.0.0.1\r\n",
       "main: couldn't bind HTTP server socket, hostname: 127.0.0.1", Cause::PortInUse},
      {"a loader's line without prefix in a prefixed log",
       "0.00.000.100 I main: build info\n"
       "llama-server: error while loading shared libraries: libggml.so: cannot open shared object file\n",
       "llama-server: error while loading shared libraries: libggml.so: cannot open shared object file"},
      {"a time without a level reads as a plain line", "0.00.004.039 failed to allocate buffer\n",
       "failed to allocate buffer"},
      {"no error at all", "0.00.000.100 I main: server is listening\nmain: model loaded\n", std::nullopt},
      {"a number that is no time stays", "1.5 GB could not be mapped\n", "1.5 GB could not be mapped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::ofstream(log, std::ios::binary | std::ios::trunc) << c.log;
    const auto found = logged_failure(log);
    ASSERT_EQ(found.has_value(), c.line.has_value());
    if (!found) continue;
    EXPECT_EQ(found->line, *c.line);
    EXPECT_EQ(found->cause, c.cause);
  }
  EXPECT_FALSE(logged_failure(dir / "missing.log"));
}

class EngineCommands : public ::testing::Test {
 protected:
  bridge::Answer call(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    return test::call_command({app.state(), handle}, command, args.dump());
  }

  test::TempDir data_home;
  test::EnvOverride xdg{"XDG_DATA_HOME", data_home.path().string()};
  fs::path data = data_home / "pelorn";
  test::TestAppState app;
  test::FakeAppHandle handle;
};

TEST_F(EngineCommands, StatusOfAnEmptyStateAndTheDefaultBinary) {
  const std::string empty =
      R"({"binary_ready":false,"running":false,"port":null,"loaded_model":null,"exit_reason":null})";
  auto status = call("local_ai_engine_status");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.body, empty);

  fs::create_directories(data / "bin");
  std::ofstream(data / "bin" / "llama-server") << "";
  status = call("local_ai_engine_status");
  EXPECT_EQ(status.body, R"({"binary_ready":true,"running":false,"port":null,"loaded_model":null,"exit_reason":null})");
}

TEST_F(EngineCommands, StopOnAnEmptyStateAnswersNull) {
  auto stopped = call("local_ai_stop_engine");
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.body, "null");
  EXPECT_FALSE(app.state().local_ai().unguarded().pid);
}

TEST_F(EngineCommands, LogOnlyCommands) {
  auto health = call("local_ai_start_health_check");
  EXPECT_EQ(health.body, "null");

  auto checked = call("local_ai_check_disk_space", {{"modelSizeGb", 4.5}});
  EXPECT_TRUE(checked.ok);
  EXPECT_EQ(checked.body, "null");
  EXPECT_TRUE(fs::is_directory(data / "models"));
  EXPECT_EQ(call("local_ai_check_disk_space", {{"modelSizeGb", 1e9}}).body, "null");

  // The models folder cannot be made where a file stands.
  fs::remove(data / "models");
  std::ofstream(data / "models") << "";
  checked = call("local_ai_check_disk_space", {{"modelSizeGb", 4}});
  EXPECT_FALSE(checked.ok);
  EXPECT_EQ(checked.body, "Failed to create models directory: Not a directory (os error 20)");
}

TEST_F(EngineCommands, StartFailsBeforeAnySpawn) {
  test::TempDir bin;
  std::ofstream(data_home / "model.gguf") << "GGUF";
  struct Case {
    const char* label;
    const char* engine;  // LLAMA_SERVER_PATH
    std::string model;
    std::string answer;
  } cases[] = {
      {"no engine anywhere", nullptr, (data_home / "model.gguf").string(),
       "llama-server not found. Please install via: brew install llama.cpp"},
      {"a missing model", PELORN_STAND_IN_ENGINE, (data_home / "missing.gguf").string(),
       "Model file not found: " + (data_home / "missing.gguf").string()},
      // The system call would read the path only up to the NUL, and find the file.
      {"a NUL in the model path", PELORN_STAND_IN_ENGINE, (data_home / "model.gguf").string() + std::string(1, '\0') + "x",
       "Model file not found: " + (data_home / "model.gguf").string() + std::string(1, '\0') + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::EnvOverride engine("LLAMA_SERVER_PATH", c.engine);
    test::EnvOverride path("PATH", bin.path().string());
    ::testing::internal::CaptureStderr();
    auto started = call("local_ai_start_engine", {{"modelPath", c.model}});
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(started.ok);
    EXPECT_EQ(started.body, c.answer);
    EXPECT_FALSE(app.state().local_ai().unguarded().pid);
  }
}

}  // namespace
}  // namespace pelorn::local_ai
