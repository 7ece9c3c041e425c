#include "local_ai/start.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "local_ai/diagnostics.hpp"
#include "local_ai/engine_log.hpp"
#include "local_ai/health_check.hpp"
#include "local_ai/paths.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace pelorn::local_ai {

namespace {

const auto& logger() {
  static const auto log = util::log::get("pelorn::local_ai");
  return log;
}

// Gives the old engine time to let go of its port and the GPU before the next one starts.
constexpr std::chrono::milliseconds kPauseAfterStop{500};
// An engine that cannot start at all (a missing library, a bad binary) is gone by then.
constexpr std::chrono::milliseconds kFirstLookAfterSpawn{100};
constexpr int kListenBacklog = 128;
constexpr const char* kGpuLayers = "99";
// The engine reads its key from here; in the environment it stays out of every process list.
constexpr const char* kKeyVariable = "LLAMA_API_KEY";
constexpr const char* kStoppedDuringStart = "llama-server start cancelled: the engine was stopped";
// An engine that cannot have its port (something took it after the search) is started again on
// the next free one, this many times in all.
constexpr int kPortTries = 3;
constexpr const char* kDiedAtOnce =
    "llama-server process died immediately after startup. Check the binary file and dependencies.";

template <class T>
std::string debug_form(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The canonical path of the file, so that two spellings of one file are one model; a path that
// cannot be resolved (a missing file, a NUL) or resolves to no UTF-8 text stays as it was sent.
std::string normalized(const std::string& path) {
  if (path.find('\0') != std::string::npos) return path;
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real || util::utf8_error(real.get())) return path;
  return real.get();
}

bool model_exists(const std::string& path) {
  // A NUL would cut the path short at the system call and test another file.
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The answer for an engine that ended within its first look. When its log blames the model file,
// that comes first: the binary is then not what to check.
std::string died_at_once(const std::optional<LoggedFailure>& logged) {
  if (logged && logged->cause == LoggedFailure::Cause::ModelFile)
    return fmt::format("The model file could not be loaded{}. {}", reason_text(logged), kDiedAtOnce);
  return kDiedAtOnce + reason_text(logged);
}

std::string port_taken(std::uint16_t port, const std::optional<LoggedFailure>& logged) {
  return fmt::format("llama-server failed to start: port {} is in use{}", port, reason_text(logged));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A fresh key for each start: 244 random bits, so that no other program or web page on this
// machine can use the engine.
Result<std::string> new_api_key() {
  try {
    std::string key = util::random_uuid() + util::random_uuid();
    std::erase(key, '-');
    return key;
  } catch (const std::exception& e) {
    return fail(std::string("Failed to make the engine's key: ") + e.what());
  }
}

// Blocking: opens the log, spawns, records. The engine's output goes to our log file; its
// standard input is /dev/null and it inherits nothing else of ours.
Result<EngineProcess> spawn_engine(const std::string& program, const std::string& model_path, std::uint16_t port,
                                   const std::string& api_key) {
  PELORN_TRY_ASSIGN(auto data, app_data_dir());
  const auto log_file = engine_log_path(data);
  auto complete = std::make_shared<std::atomic<bool>>(false);
  auto output = open_engine_log(log_file, kEngineLogLimit, complete);
  if (!output) logger().warn("engine output is discarded: cannot open {}: {}", log_file.string(), output.error());
  const int output_fd = output ? output->get() : -1;
  PELORN_TRY_ASSIGN(auto child, platform::spawn({program, "--model", model_path, "--port", std::to_string(port),
                                                 "--n-gpu-layers", kGpuLayers},
                                                output_fd, {std::string(kKeyVariable) + "=" + api_key}));
  const auto record_file = engine_record_path(data);
  if (auto recorded = platform::record_process(record_file, child.pid()); !recorded)
    logger().warn("cannot record the engine process: {}", recorded.error());
  if (!output) complete.reset();  // nothing of this engine's will be in the file
  return EngineProcess{std::move(child), record_file, log_file, std::move(complete)};
}

}  // namespace

std::optional<std::uint16_t> find_available_port(std::uint16_t first, std::uint16_t last) {
  for (unsigned port = first; port <= last; ++port) {
    // Without SO_REUSEADDR: some engines bind without it too, and they cannot take a port that
    // still has connections in TIME_WAIT (the last engine's, for a minute after it ended).
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) continue;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd.get(), kListenBacklog) == 0)
      return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

asio::awaitable<Result<std::uint16_t>> start(LocalAiServer& server, std::string model_path, std::string binary,
                                             const StartOptions& options) {
  const std::function<bool()> stopped = [&options] { return options.stopped && options.stopped(); };
  progress(">>> [MOD] start() called with model: {}", model_path);
  const std::string model = normalized(model_path);
  progress(">>> [MOD] Model path normalized:");
  progress(">>> [MOD]   Original: {}", model_path);
  progress(">>> [MOD]   Normalized: {}", model);

  if (!server.loaded_model) {
    progress(">>> [MOD] No previous model loaded");
  } else {
    const bool same = *server.loaded_model == model;
    progress(">>> [MOD] Checking if model already loaded:");
    progress(">>> [MOD]   Loaded model: {}", *server.loaded_model);
    progress(">>> [MOD]   Current model: {}", model);
    progress(">>> [MOD]   Models match: {}", same);
    progress(">>> [MOD]   PID: {}", debug_form(server.pid));
    const bool running = check_process_running(server);
    progress(">>> [MOD]   Process running: {}", running);
    if (same && running) {
      progress(">>> [MOD] Same model already running on port {}", debug_form(server.port));
      logger().info("Model already loaded: {}", *server.loaded_model);
      if (!server.port) co_return fail("Port not set but process is running");
      co_return *server.port;
    }
    progress(">>> [MOD] Need to restart: model mismatch or process not running");
  }

  if (server.pid) {
    progress(">>> [MOD] Stopping previous process before starting new one");
    (void)co_await stop(server);
    co_await sleep_for(kPauseAfterStop);
  }
  if (stopped()) co_return fail(kStoppedDuringStart);

  if (!binary_exists(binary)) co_return fail("llama-server binary not found: " + binary);
  if (!model_exists(model_path)) co_return fail("Model file not found: " + model_path);

  progress(">>> [MOD] Locating llama-server binary...");
  auto program = co_await find_llama_server_async(options.search);
  if (!program) co_return fail(std::move(program).error());

  std::uint16_t search_from = kFirstEnginePort;
  for (int attempt = 1;; ++attempt) {
    if (stopped()) co_return fail(kStoppedDuringStart);
    auto port = co_await util::on_blocking_pool([search_from] { return find_available_port(search_from); });
    if (!port) co_return fail(fmt::format("No available port in range {}-{}", kFirstEnginePort, kLastEnginePort));

    auto api_key = new_api_key();
    if (!api_key) co_return fail(std::move(api_key).error());

    progress(">>> [MOD] Spawning llama-server: {}", *program);
    progress(">>> [MOD] Model: {}", model_path);
    progress(">>> [MOD] Port: {}", *port);
    auto spawned =
        co_await util::on_blocking_pool([&] { return spawn_engine(*program, model_path, *port, *api_key); });
    if (!spawned) {
      progress(">>> [MOD] Failed to spawn process: {}", spawned.error());
      co_return fail("Failed to spawn llama-server: " + spawned.error());
    }
    const auto pid = static_cast<std::uint32_t>(spawned->child.pid());
    const auto log_file = spawned->log_file;
    progress(">>> [MOD] Process spawned with PID: {}", pid);
    server.pid = pid;
    server.port = *port;
    server.loaded_model = model;
    server.api_key = std::move(*api_key);
    server.process.emplace(std::move(*spawned));

    // Why this try failed, and whether the port was the reason (then the next free one is tried).
    std::string failure;
    bool port_in_use = false;
    co_await sleep_for(kFirstLookAfterSpawn);
    if (!check_process_running(server)) {
      progress(">>> [MOD] Process died immediately after spawn! PID {} is not running", pid);
      // Awaited apart: a co_await inside a larger expression is where compilers have lost temporaries.
      const auto logged = co_await engine_failure(*server.process);
      port_in_use = logged && logged->cause == LoggedFailure::Cause::PortInUse;
      // The state keeps the engine that died, so that the status can say why.
      if (!port_in_use) co_return fail(died_at_once(logged));
      failure = port_taken(*port, logged);
    } else {
      progress(">>> [MOD] Process is alive, waiting for port {} to listen (this may take up to {} seconds for model "
               "loading)...",
               *port, options.ready_timeout.count());
      logger().info("Process alive, waiting for llama-server (PID: {}) to start listening on port {}...", pid, *port);
      auto ready = co_await wait_for_port(*port, options.ready_timeout, server.process->child, log_file, stopped);
      if (!ready && stopped()) {
        (void)co_await stop(server);
        co_return fail(kStoppedDuringStart);
      }
      if (ready) {
        progress(">>> [MOD] llama-server successfully started and listening on port {}", *port);
        logger().info("llama-server successfully started and listening on port {}", *port);
        co_return *port;
      }

      const std::string& waited = ready.error().text;
      progress(">>> [MOD] Failed to start llama-server on port {}: {}", *port, waited);
      logger().error("Failed to start llama-server on port {}: {}", *port, waited);
      const bool alive = check_process_running(server);
      progress(">>> [MOD] Process alive after timeout: {}", alive);
      std::optional<LoggedFailure> logged;
      if (!alive) logged = co_await engine_failure(*server.process);
      const bool bind_failed = logged && logged->cause == LoggedFailure::Cause::PortInUse;
      port_in_use = ready.error().port_in_use || bind_failed;
      failure = bind_failed ? port_taken(*port, logged) : "llama-server failed to start: " + waited + reason_text(logged);
    }
    (void)co_await stop(server);
    if (!port_in_use || attempt == kPortTries) co_return fail(std::move(failure));
    // Taken after the search, by another program or by connections the search could not see.
    progress(">>> [MOD] Port {} is in use, starting llama-server on the next free port", *port);
    logger().warn("llama-server could not listen: port {} is in use; trying the next free port (try {} of {})", *port,
                  attempt, kPortTries);
    search_from = static_cast<std::uint16_t>(*port + 1);
  }
}

}  // namespace pelorn::local_ai
