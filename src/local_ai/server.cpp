#include "local_ai/server.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>

#include "local_ai/diagnostics.hpp"
#include "util/runtime.hpp"

namespace pelorn::local_ai {

namespace {

// Lets the system release the engine's port and files before anything else is started.
constexpr std::chrono::milliseconds kPauseAfterKill{100};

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
  co_return Result<void>{};
}

}  // namespace pelorn::local_ai
