#include "commands/fonts.hpp"

#include "platform/folders.hpp"
#include "util/runtime.hpp"

namespace pelorn::commands {

// Each work item is named before it is awaited: GCC 12 destroys a lambda written inside a co_await
// expression twice.

asio::awaitable<Result<fonts::FontInfo>> fonts_upload(bridge::CommandContext&, std::string file_name,
                                                      std::vector<std::uint8_t> data) {
  auto upload = [file_name = std::move(file_name), data = std::move(data)] {
    return fonts::upload_font(platform::data_dir(), file_name, data);
  };
  co_return co_await util::on_blocking_pool(std::move(upload));
}

asio::awaitable<Result<void>> fonts_delete(bridge::CommandContext&, std::string file_name) {
  auto remove = [file_name = std::move(file_name)] { return fonts::delete_font(platform::data_dir(), file_name); };
  co_return co_await util::on_blocking_pool(std::move(remove));
}

asio::awaitable<Result<std::vector<std::uint8_t>>> fonts_read(bridge::CommandContext&, std::string file_name) {
  auto read = [file_name = std::move(file_name)] { return fonts::read_font(platform::data_dir(), file_name); };
  co_return co_await util::on_blocking_pool(std::move(read));
}

asio::awaitable<Result<std::vector<fonts::FontInfo>>> fonts_list_custom(bridge::CommandContext&) {
  auto list = [] { return fonts::list_fonts(platform::data_dir()); };
  co_return co_await util::on_blocking_pool(std::move(list));
}

void register_fonts_commands(bridge::CommandTable& table) {
  table.add(bridge::async_command("fonts_upload", &fonts_upload, "fileName", "data"));
  table.add(bridge::async_command("fonts_delete", &fonts_delete, "fileName"));
  table.add(bridge::async_command("fonts_read", &fonts_read, "fileName"));
  table.add(bridge::async_command("fonts_list_custom", &fonts_list_custom));
}

}  // namespace pelorn::commands
