#pragma once
// One Pelorn per data folder: a start for a folder that a running Pelorn already has brings that
// one's window to the front and ends, before it has touched anything of the folder (its engine,
// its database); the running one goes on as it was. A folder that is not the user's alone is not
// used at all.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/data_folder_lock.hpp"
#include "platform/shell.hpp"

namespace pelorn::app {

// How a start ends, and the line that says why.
struct StartEnd {
  int code;
  std::string text;
};

struct FolderOutcome {
  // The folder is this run's, locked; none when the start ends or the folder cannot be locked.
  std::unique_ptr<platform::DataFolderLock> lock;
  // Files cannot be locked where the folder lies: the run goes on without the lock, which this
  // start has said on standard error; the reason, for the window to say it too.
  std::optional<std::string> unlocked;
  // Later starts cannot reach this run (its socket could not be made): the run goes on, which this
  // start has said on standard error; the reason, for the window to say it too.
  std::optional<std::string> unreachable;
  // This start ends: another Pelorn has the folder (handed over, or not reached), or the folder
  // cannot be made or is refused. Nothing has been said yet.
  std::optional<StartEnd> end;
};

FolderOutcome take_data_folder(const std::filesystem::path& data_dir);

// From now on a later start for the folder brings `shell`'s window to the front.
void present_for_later_starts(platform::DataFolderLock& lock, platform::Shell& shell);

}  // namespace pelorn::app
