#include "local_ai/server.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "local_ai/diagnostics.hpp"
#include "local_ai/engine_log.hpp"
#include "util/runtime.hpp"

namespace pelorn::local_ai {

namespace {

// Lets the system release the engine's port and files before anything else is started.
constexpr std::chrono::milliseconds kPauseAfterKill{100};
// An ended engine's last words are in its log within this long (the log is written by a task of
// ours that reads its pipe).
constexpr std::chrono::milliseconds kLogSettle{1000};
constexpr std::chrono::milliseconds kLogPoll{10};

}  // namespace

void EngineProcess::forget() const {
  if (record_file.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(record_file, ignored);
}

LocalAiServer::~LocalAiServer() {
  if (!pid) return;
  progress(">>> [MOD] Cleaning up llama-server process (PID: {}) on app shutdown", *pid);
  if (process && process->child.end()) process->forget();
}

bool check_process_running(const LocalAiServer& server) {
  if (!server.pid) {
    progress(">>> [MOD] No PID stored, process not running");
    return false;
  }
  const bool running = server.process && server.process->child.running();
  // A reaped engine's record would only send the next start-up looking for it.
  if (!running && server.process) server.process->forget();
  progress(">>> [MOD] check_process_running({}) = {}", *server.pid, running);
  return running;
}

std::optional<EngineEndpoint> serving_engine(const LocalAiServer& server) {
  if (!server.pid || !server.port) return std::nullopt;
  // A process handle is what makes it ours; running() also reaps an engine that has ended.
  if (server.process && !server.process->child.running()) return std::nullopt;
  if (!platform::holds_loopback_listener(static_cast<pid_t>(*server.pid), *server.port)) return std::nullopt;
  return EngineEndpoint{*server.port, server.api_key};
}

asio::awaitable<std::optional<LoggedFailure>> engine_failure(const EngineProcess& engine) {
  if (!engine.log_complete) co_return std::nullopt;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (auto waited = std::chrono::milliseconds(0); !engine.log_complete->load() && waited < kLogSettle;
       waited += kLogPoll) {
    pause.expires_after(kLogPoll);
    co_await pause.async_wait(asio::use_awaitable);
  }
  const auto file = engine.log_file;
  co_return co_await util::on_blocking_pool([&file] { return local_ai::logged_failure(file); });
}

std::string reason_text(const std::optional<LoggedFailure>& failure) {
  return failure ? fmt::format(" (llama-server: {})", failure->line) : std::string();
}

asio::awaitable<std::optional<std::string>> exit_reason(const LocalAiServer& server) {
  if (!server.process) co_return std::nullopt;
  const auto ended = server.process->child.exit_status();
  if (!ended) co_return std::nullopt;
  const auto failure = co_await engine_failure(*server.process);
  co_return fmt::format("llama-server exited ({}){}", ended->text(), reason_text(failure));
}

asio::awaitable<Result<void>> stop(LocalAiServer& server) {
  if (server.process) {
    auto ended = co_await util::on_blocking_pool([&server] { return server.process->child.end(); });
    if (!ended) co_return fail("Failed to kill process: " + ended.error());
    server.process->forget();
    asio::steady_timer pause(co_await asio::this_coro::executor, kPauseAfterKill);
    co_await pause.async_wait(asio::use_awaitable);
  }
  server.process.reset();
  server.pid.reset();
  server.port.reset();
  server.loaded_model.reset();
  server.api_key.clear();
  co_return Result<void>{};
}

}  // namespace pelorn::local_ai
