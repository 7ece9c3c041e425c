#pragma once
// The update installer: saved in the Downloads folder with progress events, verified, and shown
// in its folder for the user to install. Nothing downloaded is opened or run.
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/command_table.hpp"
#include "util/result.hpp"

namespace pelorn::commands {

// `size` and `sha256` are the asset's as the release feed lists them, when it does.
asio::awaitable<Result<std::string>> download_update(bridge::CommandContext& ctx, std::string url,
                                                     std::string filename, std::optional<std::uint64_t> size,
                                                     std::optional<std::string> sha256);

void register_update_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
