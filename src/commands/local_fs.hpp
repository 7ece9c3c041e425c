#pragma once
// The local side of the file panes: the home folder, folder listings and the save dialog; and
// the connection dialog's picker of a key file.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge/command_table.hpp"
#include "sftp/local_listing.hpp"
#include "util/result.hpp"

namespace pelorn::commands {

// "cannot determine home directory" when the system knows none.
Result<std::string> local_home_dir(bridge::CommandContext& ctx);
// On the blocking pool: a folder on a hung network mount must not freeze the window.
asio::awaitable<Result<std::vector<sftp::LocalEntry>>> local_list_dir(bridge::CommandContext& ctx, std::string path);
// The chosen path, or none when the user cancelled. Waits for the dialog without holding a thread.
// The dialog opens in `folder` when one is given.
asio::awaitable<std::optional<std::string>> save_file_dialog(bridge::CommandContext& ctx, std::string default_name,
                                                             std::string title, std::optional<std::string> folder);

// A key file the user picked: its path, and its text when it is text. The key field takes the
// text, or the path of a file that is not text (a binary Dropbear key put into a text field would
// no longer be the key).
struct PickedKeyFile {
  std::string path;
  std::optional<std::string> text;
};
void write_json(bridge::JsonWriter& w, const PickedKeyFile& picked);
// Opens the desktop's dialog for one key file; none when the user cancelled.
asio::awaitable<std::optional<PickedKeyFile>> key_file_dialog(bridge::CommandContext& ctx, std::string title);

void register_local_fs_commands(bridge::CommandTable& table);

}  // namespace pelorn::commands
