#pragma once
// The session recording commands: start, stop and query a session's recording, and list, read
// and delete the recording files.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/command_table.hpp"
#include "recording/files.hpp"
#include "recording/recorder.hpp"
#include "util/result.hpp"

namespace pelorn::commands {

// Registers a recording for the session id (replacing one already running) and answers the path
// its file will have, for the page `page` (see page_of_call). No session needs to exist under the id.
asio::awaitable<Result<std::string, recording::RecordingError>> recording_start(bridge::CommandContext& ctx,
                                                                                 std::uint64_t page,
                                                                                 std::string session_id,
                                                                                 std::uint32_t cols, std::uint32_t rows,
                                                                                 std::optional<std::string> title);
// Ends the recording and writes its file; the recording is gone afterwards even if the write fails.
asio::awaitable<Result<std::string, recording::RecordingError>> recording_stop(bridge::CommandContext& ctx,
                                                                                std::string session_id);
asio::awaitable<bool> recording_is_active(bridge::CommandContext& ctx, std::string session_id);

asio::awaitable<Result<std::vector<recording::RecordingInfo>, recording::RecordingError>> recording_list(
    bridge::CommandContext& ctx);
asio::awaitable<Result<std::string>> recording_read(bridge::CommandContext& ctx, std::string path);
asio::awaitable<Result<void>> recording_delete(bridge::CommandContext& ctx, std::string path);

void register_recording_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
