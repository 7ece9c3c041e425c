#include "platform/folders.hpp"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace pelorn::platform {

namespace {

constexpr const char* kAppFolder = "pelorn";

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_path("HOME")) return home;
  // Services and sandboxes may start us without HOME; the password database still knows.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
  // The base-directory rules say a relative XDG_DATA_HOME is invalid and must be ignored.
  // The environment is read on every call (GLib caches it for the process), so a test can
  // point the data folder elsewhere.
  if (auto xdg = env_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg / kAppFolder;
  if (auto home = home_dir()) return *home / ".local" / "share" / kAppFolder;
  return std::nullopt;
}

std::optional<std::filesystem::path> downloads_dir() {
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace pelorn::platform
