#include "plugin/manifest.hpp"

#include <array>

#include "bridge/args.hpp"

namespace pelorn::plugin {

namespace {

constexpr std::array<std::string_view, 7> kPermissionNames{
    "terminal_read", "terminal_write", "server_info", "network", "storage", "clipboard", "notification"};

}  // namespace

void write_json(bridge::JsonWriter& w, const PluginPermission& permission) {
  w.value(kPermissionNames[static_cast<std::size_t>(permission)]);
}

void write_json(bridge::JsonWriter& w, const PluginManifest& m) {
  w.begin_object()
      .field("id", m.id)
      .field("name", m.name)
      .field("version", m.version)
      .field("description", m.description)
      .field("author", m.author)
      .field("homepage", m.homepage)
      .field("permissions", m.permissions)
      .field("entry", m.entry)
      .field("minPelornVersion", m.min_pelorn_version)
      .end_object();
}

}  // namespace pelorn::plugin

namespace pelorn::bridge {

template <>
struct Decode<plugin::PluginPermission> {
  static Result<plugin::PluginPermission> from(const JValue& v) {
    auto index = decode_variant(v, {plugin::kPermissionNames[0], plugin::kPermissionNames[1],
                                    plugin::kPermissionNames[2], plugin::kPermissionNames[3],
                                    plugin::kPermissionNames[4], plugin::kPermissionNames[5],
                                    plugin::kPermissionNames[6]});
    if (!index) return fail(std::move(index).error());
    return static_cast<plugin::PluginPermission>(*index);
  }
};

}  // namespace pelorn::bridge

namespace pelorn::plugin {

Result<PluginManifest, PluginError> parse_manifest(std::string_view text) {
  using bridge::optional_field;
  using bridge::required;
  auto json = bridge::parse_json(text);
  if (!json) return fail(PluginError{PluginErrorKind::Json, std::move(json).error()});
  auto read = bridge::read_record<PluginManifest>(
      *json, "PluginManifest", required("id", &PluginManifest::id), required("name", &PluginManifest::name),
      required("version", &PluginManifest::version), required("description", &PluginManifest::description),
      optional_field("author", &PluginManifest::author), optional_field("homepage", &PluginManifest::homepage),
      bridge::with_default("permissions", &PluginManifest::permissions, std::vector<PluginPermission>{}),
      required("entry", &PluginManifest::entry),
      optional_field("minPelornVersion", &PluginManifest::min_pelorn_version));
  if (!read) return fail(PluginError{PluginErrorKind::Json, std::move(read).error()});

  const auto invalid = [](const char* detail) { return fail(PluginError{PluginErrorKind::InvalidManifest, detail}); };
  if (read->id.empty()) return invalid("id is required");
  if (read->name.empty()) return invalid("name is required");
  if (read->entry.empty()) return invalid("entry is required");
  return std::move(read).value();
}

}  // namespace pelorn::plugin
