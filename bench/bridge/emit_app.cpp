// The application with one extra command for the bridge benchmark, built as a binary of its own
// (`pelorn_bench_events`), never into `pelorn`:
//   bench_emit {event, count, size}  emits `count` events of `size` bytes of JSON each
//   ({"seq": i, "data": "xxx…"}) from a backend thread, holding back while more than 8 MiB wait
//   for the page, as a terminal flooding its page does; answers once the last one is queued.
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "app/application.hpp"
#include "bridge/command_table.hpp"
#include "util/runtime.hpp"

namespace {

using namespace pelorn;

constexpr size_t kMaxQueued = 8 << 20;
constexpr std::chrono::milliseconds kRecheck{2};

asio::awaitable<Result<void>> bench_emit(bridge::CommandContext& ctx, std::string event, std::uint32_t count,
                                         std::uint32_t size) {
  const std::string head = "{\"seq\":";
  asio::steady_timer wait(util::runtime().io());
  for (std::uint32_t i = 0; i < count; ++i) {
    while (ctx.app.event_backlogged(event, kMaxQueued)) {
      wait.expires_after(kRecheck);
      co_await wait.async_wait(asio::use_awaitable);
    }
    std::string payload = head + std::to_string(i) + ",\"data\":\"";
    payload.append(size > payload.size() + 2 ? size - payload.size() - 2 : 0, 'x');
    payload += "\"}";
    if (auto r = ctx.app.emit(event, std::move(payload)); !r) co_return r;
  }
  co_return Result<void>{};
}

}  // namespace

int main(int argc, char** argv) {
  bridge::CommandTable commands = bridge::command_table();
  commands.add(bridge::async_command("bench_emit", &bench_emit, "event", "count", "size"));
  app::run_application(argc, argv, commands);
}
