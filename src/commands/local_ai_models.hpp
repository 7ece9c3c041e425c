#pragma once
// The model files of the local engine: list and delete them, download one from a model host with
// progress events ("local-ai://download/<id with "." as "-">"), and cancel a download.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/command_table.hpp"
#include "local_ai/model_files.hpp"
#include "util/result.hpp"

namespace pelorn::commands {

asio::awaitable<Result<std::vector<local_ai::DownloadedModel>>> local_ai_list_downloaded(bridge::CommandContext& ctx);
asio::awaitable<Result<void>> local_ai_delete_model(bridge::CommandContext& ctx, std::string model_id);

// Answers once the download has ended: null when "<id>.gguf" is in place, else the error of the
// attempt that ended it (the mirror is tried after any failure of the primary URL but a cancel).
asio::awaitable<Result<void>> local_ai_download_model(bridge::CommandContext& ctx, std::string model_id,
                                                      std::string url, std::optional<std::string> mirror_url,
                                                      std::string sha256);
asio::awaitable<Result<void>> local_ai_cancel_download(bridge::CommandContext& ctx, std::string model_id);

// The progress event's name for a model id: dots are not allowed in event names.
std::string download_event_name(const std::string& model_id);

void register_local_ai_model_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
