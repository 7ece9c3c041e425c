#include "commands/local_fs.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/file_dialog.hpp"
#include "platform/folders.hpp"
#include "ssh/key_file.hpp"
#include "util/runtime.hpp"

namespace pelorn::commands {

namespace {

using ChosenPath = std::optional<std::string>;

// The dialog answers through a callback on the main thread; the awaiting task resumes on its own
// executor with the answer.
template <class Request, class Token>
auto async_dialog(void (*show)(Request, std::function<void(ChosenPath)>), Request request, Token&& token) {
  return asio::async_initiate<Token, void(ChosenPath)>(
      [show](auto handler, Request request) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        show(std::move(request), [resume](ChosenPath chosen) {
          auto ex = asio::get_associated_executor(*resume);
          asio::post(ex, [resume, chosen = std::move(chosen)]() mutable { (*resume)(std::move(chosen)); });
        });
      },
      token, std::move(request));
}

// The extensions a browser's picker of key files lists.
const platform::FileFilter kKeyFiles{"Key files", {"*.pem", "*.key", "*.pub", "*.ppk"}};

}  // namespace

Result<std::string> local_home_dir(bridge::CommandContext&) {
  auto home = platform::home_dir();
  if (!home) return fail("cannot determine home directory");
  return sftp::lossy_utf8(home->string());
}

asio::awaitable<Result<std::vector<sftp::LocalEntry>>> local_list_dir(bridge::CommandContext&, std::string path) {
  auto list = [&path] { return sftp::list_local_dir(path); };
  co_return co_await util::on_blocking_pool(list);
}

asio::awaitable<ChosenPath> save_file_dialog(bridge::CommandContext&, std::string default_name, std::string title,
                                             std::optional<std::string> folder) {
  // Built before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
  auto asking = async_dialog(&platform::show_save_dialog,
                             platform::SaveDialogRequest{std::move(title), std::move(default_name), std::move(folder)},
                             asio::use_awaitable);
  co_return co_await std::move(asking);
}

void write_json(bridge::JsonWriter& w, const PickedKeyFile& picked) {
  w.begin_object().field("path", picked.path).field("text", picked.text).end_object();
}

asio::awaitable<std::optional<PickedKeyFile>> key_file_dialog(bridge::CommandContext&, std::string title) {
  // Built before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
  auto asking = async_dialog(&platform::show_open_dialog, platform::OpenDialogRequest{std::move(title), {kKeyFiles}},
                             asio::use_awaitable);
  ChosenPath chosen = co_await std::move(asking);
  if (!chosen) co_return std::nullopt;
  PickedKeyFile picked{sftp::lossy_utf8(*chosen), std::nullopt};
  picked.text = co_await util::on_blocking_pool([&chosen] { return ssh::picked_key_text(*chosen); });
  co_return picked;
}

void register_local_fs_commands(bridge::CommandTable& table) {
  table.add(bridge::sync_command("local_home_dir", &local_home_dir));
  table.add(bridge::async_command("local_list_dir", &local_list_dir, "path"));
  table.add(bridge::async_command("save_file_dialog", &save_file_dialog, "defaultName", "title", "folder"));
  table.add(bridge::async_command("key_file_dialog", &key_file_dialog, "title"));
}

}  // namespace pelorn::commands
