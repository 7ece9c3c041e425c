#include "platform/launcher.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>

namespace pelorn::platform {

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A file manager that is slow to start still gets this long to answer.
constexpr int kShowItemsTimeoutMs = 5000;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};

std::string file_uri(const std::filesystem::path& path) {
  gchar* raw = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string uri = raw ? raw : "";
  g_free(raw);
  return uri;
}

// The freedesktop file-manager interface: selects the file in a window of its folder.
Result<void> show_items(const std::string& uri) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!bus) {
    ErrorPtr error(raw);
    return fail(std::string(error ? error->message : "no session bus"));
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
      &raw));
  if (reply) return {};
  ErrorPtr error(raw);
  return fail(std::string(error ? error->message : "the file manager did not answer"));
}

// Runs in the child between fork and exec, so only async-signal-safe calls belong here.
void start_own_session(gpointer) { ::setsid(); }

}  // namespace

Result<void> open_uri(const std::string& uri) {
  GError* raw = nullptr;
  // GIO substitutes the link into the handler's Exec line shell-quoted and splits that line
  // itself, so the handler receives it as exactly one argument; no shell is involved.
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return {};
  ErrorPtr error(raw);
  return fail(std::string(error ? error->message : "the link could not be opened"));
}

Result<void> show_in_folder(const std::filesystem::path& file) {
  const std::string uri = file_uri(file);
  if (uri.empty()) return fail(std::string("not an absolute path: ") + file.string());
  if (show_items(uri)) return {};
  return open_uri(file_uri(file.parent_path()));
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail("no program to start");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks through an intermediate child that exits at
  // once, so the program is re-parented and never becomes our zombie; exec failures come back
  // through GLib's close-on-exec report pipe. GLib closes every other descriptor in the child.
  GError* raw = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL);
  if (g_spawn_async(nullptr, args.data(), nullptr, flags, &start_own_session, nullptr, nullptr, &raw)) return {};
  ErrorPtr error(raw);
  return fail(std::string(error ? error->message : "the program could not be started"));
}

}  // namespace pelorn::platform
