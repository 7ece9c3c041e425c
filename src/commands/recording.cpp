#include "commands/recording.hpp"

#include "commands/page.hpp"
#include "state/app_state.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"

namespace pelorn::commands {

using recording::RecordingError;

asio::awaitable<Result<std::string, RecordingError>> recording_start(bridge::CommandContext& ctx, std::uint64_t page,
                                                                      std::string session_id, std::uint32_t cols,
                                                                      std::uint32_t rows,
                                                                      std::optional<std::string> title) {
  const util::UtcTime now = util::utc_now();
  auto recorder = co_await util::on_blocking_pool(
      [&] { return recording::new_recorder(session_id, cols, rows, std::move(title), now); });
  if (!recorder) co_return fail(std::move(recorder).error());
  std::string path = recorder->path.string();
  ctx.state.recordings().put(session_id, std::move(recorder).value());
  // Its page went meanwhile: nobody can stop it, and it has recorded nothing, so no file is made.
  if (ctx.state.page_generation() != page) {
    (void)ctx.state.recordings().take(session_id);
    co_return fail(RecordingError::io("the page that asked for the recording is gone"));
  }
  co_return path;
}

asio::awaitable<Result<std::string, RecordingError>> recording_stop(bridge::CommandContext& ctx,
                                                                     std::string session_id) {
  auto recorder = ctx.state.recordings().take(session_id);
  if (!recorder) co_return fail(RecordingError{recording::RecordingErrorKind::NotFound, std::move(session_id)});
  co_return co_await util::on_blocking_pool([&] { return recording::write_recording(*recorder); });
}

asio::awaitable<bool> recording_is_active(bridge::CommandContext& ctx, std::string session_id) {
  co_return ctx.state.recordings().contains(session_id);
}

// The file commands take paths from the page and read whole files: on the blocking pool, never on
// the window's thread. Each work item is named before it is awaited: GCC 12 destroys a lambda
// written inside a co_await expression twice.

asio::awaitable<Result<std::vector<recording::RecordingInfo>, RecordingError>> recording_list(bridge::CommandContext&) {
  auto list = [] { return recording::list_recordings(); };
  co_return co_await util::on_blocking_pool(std::move(list));
}

asio::awaitable<Result<std::string>> recording_read(bridge::CommandContext&, std::string path) {
  auto read = [path = std::move(path)] { return recording::read_recording(path); };
  co_return co_await util::on_blocking_pool(std::move(read));
}

asio::awaitable<Result<void>> recording_delete(bridge::CommandContext&, std::string path) {
  auto remove = [path = std::move(path)] { return recording::delete_recording(path); };
  co_return co_await util::on_blocking_pool(std::move(remove));
}

void register_recording_commands(bridge::CommandTable& table) {
  table.add(bridge::async_command_noting("recording_start", &page_of_call, &recording_start, "sessionId", "cols",
                                         "rows", "title"));
  table.add(bridge::async_command("recording_stop", &recording_stop, "sessionId"));
  table.add(bridge::async_command("recording_is_active", &recording_is_active, "sessionId"));
  table.add(bridge::async_command("recording_list", &recording_list));
  table.add(bridge::async_command("recording_read", &recording_read, "path"));
  table.add(bridge::async_command("recording_delete", &recording_delete, "path"));
}

}  // namespace pelorn::commands
