// The one command table, in registration order. Each area registers its own commands.
#include "bridge/command_table.hpp"
#include "commands/ai.hpp"
#include "commands/config.hpp"
#include "commands/crypto.hpp"
#include "commands/fonts.hpp"
#include "commands/keychain.hpp"
#include "commands/local_fs.hpp"
#include "commands/local_ai.hpp"
#include "commands/plugin.hpp"
#include "commands/port_forward.hpp"
#include "commands/recording.hpp"
#include "commands/server.hpp"
#include "commands/settings.hpp"
#include "commands/sftp.hpp"
#include "commands/shell.hpp"
#include "commands/ssh.hpp"
#include "commands/update.hpp"

namespace pelorn::bridge {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    commands::register_master_password_commands(t);
    commands::register_keychain_commands(t);
    commands::register_server_commands(t);
    commands::register_ssh_commands(t);
    commands::register_port_forward_commands(t);
    commands::register_sftp_commands(t);
    commands::register_local_fs_commands(t);
    commands::register_settings_commands(t);
    commands::register_config_commands(t);
    commands::register_local_ai_commands(t);
    commands::register_ai_commands(t);
    commands::register_recording_commands(t);
    commands::register_plugin_commands(t);
    commands::register_security_status_command(t);
    commands::register_shell_commands(t);
    commands::register_fonts_commands(t);
    commands::register_update_commands(t);
    return t;
  }();
  return table;
}

}  // namespace pelorn::bridge
