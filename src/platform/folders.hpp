#pragma once
// The user's folders as the operating system names them.
#include <filesystem>
#include <optional>

namespace pelorn::platform {

// Where the application keeps its database and its own sub-folders (recordings, plugins, fonts,
// models, bin). nullopt when the system gives no place for per-user data.
std::optional<std::filesystem::path> data_dir();

// The user's home folder; nullopt when it cannot be determined.
std::optional<std::filesystem::path> home_dir();

// The user's Downloads folder as configured for the desktop; nullopt when none is configured.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace pelorn::platform
