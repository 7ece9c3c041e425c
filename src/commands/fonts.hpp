#pragma once
// Custom terminal fonts: store, delete, read back and list the font files of the data folder.
// Each runs as a task whose file-system work goes to the blocking pool.
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/command_table.hpp"
#include "fonts/font_store.hpp"
#include "util/result.hpp"

namespace pelorn::commands {

asio::awaitable<Result<fonts::FontInfo>> fonts_upload(bridge::CommandContext& ctx, std::string file_name,
                                                      std::vector<std::uint8_t> data);
asio::awaitable<Result<void>> fonts_delete(bridge::CommandContext& ctx, std::string file_name);
asio::awaitable<Result<std::vector<std::uint8_t>>> fonts_read(bridge::CommandContext& ctx, std::string file_name);
asio::awaitable<Result<std::vector<fonts::FontInfo>>> fonts_list_custom(bridge::CommandContext& ctx);

void register_fonts_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
