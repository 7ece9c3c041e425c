#pragma once
// A plugin's description, read from the plugin.json in its folder. The registry keeps and reports
// it; nothing opens the entry, grants the permissions or compares the version.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json_writer.hpp"
#include "plugin/error.hpp"
#include "util/result.hpp"

namespace pelorn::plugin {

// The manifest's permission names, in this order: "terminal_read", "terminal_write",
// "server_info", "network", "storage", "clipboard", "notification".
enum class PluginPermission { TerminalRead, TerminalWrite, ServerInfo, Network, Storage, Clipboard, Notification };

struct PluginManifest {
  std::string id;  // the registry key and, at install, the folder name
  std::string name;
  std::string version;
  std::string description;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
  std::vector<PluginPermission> permissions;  // as given, repetitions included
  std::string entry;
  std::optional<std::string> min_pelorn_version;
};

// All nine keys in order, absent values as null: {"id",…,"permissions":[…],"entry","minPelornVersion"}.
void write_json(bridge::JsonWriter& w, const PluginManifest& manifest);
void write_json(bridge::JsonWriter& w, const PluginPermission& permission);

// Reads plugin.json's text. Keys are read by the command argument decoder: unknown keys are
// skipped, a repeated key, a wrong type, a missing key, an unknown permission or trailing text
// fails with Json and the decoder's message. Then "id", "name" and "entry" must not be empty
// (InvalidManifest "id is required", …), checked in that order.
Result<PluginManifest, PluginError> parse_manifest(std::string_view text);

}  // namespace pelorn::plugin
