#include "commands/plugin.hpp"

#include "state/app_state.hpp"

namespace pelorn::commands {

std::vector<plugin::Plugin> plugin_list(bridge::CommandContext& ctx) { return ctx.state.plugins().list(); }

Result<plugin::Plugin, plugin::PluginError> plugin_install(bridge::CommandContext& ctx, std::string source_path) {
  return ctx.state.plugins().install(source_path);
}

Result<void, plugin::PluginError> plugin_uninstall(bridge::CommandContext& ctx, std::string plugin_id) {
  return ctx.state.plugins().uninstall(plugin_id);
}

Result<void, plugin::PluginError> plugin_enable(bridge::CommandContext& ctx, std::string plugin_id) {
  return ctx.state.plugins().set_state(plugin_id, plugin::PluginState::Enabled);
}

Result<void, plugin::PluginError> plugin_disable(bridge::CommandContext& ctx, std::string plugin_id) {
  return ctx.state.plugins().set_state(plugin_id, plugin::PluginState::Disabled);
}

void register_plugin_commands(bridge::CommandTable& table) {
  table.add(bridge::sync_command("plugin_list", &plugin_list));
  table.add(bridge::sync_command("plugin_install", &plugin_install, "sourcePath"));
  table.add(bridge::sync_command("plugin_uninstall", &plugin_uninstall, "pluginId"));
  table.add(bridge::sync_command("plugin_enable", &plugin_enable, "pluginId"));
  table.add(bridge::sync_command("plugin_disable", &plugin_disable, "pluginId"));
}

}  // namespace pelorn::commands
