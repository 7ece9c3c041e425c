#pragma once
// One Pelorn per data folder: a start for a folder that a running Pelorn already has brings that
// one's window to the front and ends, before it has touched anything of the folder (its engine,
// its database); the running one goes on as it was.
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/data_folder_lock.hpp"
#include "platform/shell.hpp"

namespace pelorn::app {

struct FolderOutcome {
  // The folder is this run's. None when it could not be locked: start-up goes on, and the
  // database step reports a folder that cannot be used.
  std::unique_ptr<platform::DataFolderLock> lock;
  // Another Pelorn has the folder: this start has said so on standard error and ends with this
  // code, kExitNormal once that one has asked for its window to come to the front,
  // kExitNotReached when it could not be reached.
  std::optional<int> exit_code;
};

FolderOutcome take_data_folder(const std::filesystem::path& data_dir);

// From now on a later start for the folder brings `shell`'s window to the front.
void present_for_later_starts(platform::DataFolderLock& lock, platform::Shell& shell);

}  // namespace pelorn::app
