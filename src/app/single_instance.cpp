/*
 * Claims the data folder and translates the platform's answer into what start-up does next: go on
 * with the lock, go on without it, or end with an exit code and a text. Conditions the run
 * survives are printed here at once, while the text of an ending start is only returned. Once a
 * shell exists, the held lock is connected to it so that later starts can raise the window.
 */
#include "app/single_instance.hpp"

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/exit_codes.hpp"
#include "local_ai/paths.hpp"
#include "storage/error.hpp"

namespace pelorn::app {

namespace {

// Starts with a space so that it can follow the folder's name directly: pid 4321 gives " (process
// 4321)", and a pid of zero or less adds nothing.
std::string process_text(pid_t pid) { return pid > 0 ? fmt::format(" (process {})", pid) : std::string(); }

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// `end` is set exactly when the start must stop; a null lock alone does not mean that, since an
// unlocked run has one too.
FolderOutcome take_data_folder(const std::filesystem::path& data_dir) {
  // What start-up reads or acts on before the database, besides the lock and its socket.
  const std::vector<std::filesystem::path> engine_entries = local_ai::engine_entries();
  auto claim = platform::claim_data_folder(data_dir, platform::startup_notification_id(), platform::kHandOverPatience,
                                           engine_entries);
  if (!claim) {
    const auto& failure = claim.error();
    // A folder that cannot be made ends the start as the database step would have said it.
    if (failure.kind == platform::ClaimFailure::Kind::NotMade)
      return {nullptr, {}, {},
              StartEnd{kExitStartupFailure,
                       "failed to initialize database: " + storage::StorageError::create_dir(failure.text).text()}};
    return {nullptr, {}, {}, StartEnd{kExitStartupFailure, "Pelorn will not start: " + failure.text}};
  }
  if (auto* lock = std::get_if<std::unique_ptr<platform::DataFolderLock>>(&*claim)) {
    // Asked before the lock is moved into the outcome, because the moved-from pointer is null
    // afterwards.
    std::optional<std::string> unreachable = (*lock)->unreachable();
    if (unreachable)
      say(fmt::format("Pelorn cannot make its socket in {} ({}), so a later start for that folder cannot bring this "
                      "window to the front and ends saying that nothing answers; where the folder's file system keeps "
                      "no sockets (vfat, exFAT, a network share), set XDG_DATA_HOME to a folder on one that does",
                      data_dir.string(), *unreachable));
    return {std::move(*lock), {}, std::move(unreachable), {}};
  }
  if (auto* unlocked = std::get_if<platform::Unlocked>(&*claim)) {
    say(fmt::format("Pelorn cannot lock its data folder {} ({}): it runs without the lock, so nothing keeps a second "
                    "Pelorn out of that folder; start no other one for it while this one runs",
                    data_dir.string(), unlocked->reason));
    // The reason goes into `unlocked` and `end` stays empty, so the run continues.
    return {nullptr, unlocked->reason, {}, {}};
  }
  if (auto* other = std::get_if<platform::HandedOver>(&*claim))
    return {nullptr, {}, {},
            StartEnd{kExitNormal, fmt::format("Pelorn already runs for {}{}: its window was asked to come to the front",
                                              data_dir.string(), process_text(other->pid))}};
  // The last alternative left; std::get would throw for any other, so a new kind of claim needs
  // its own branch above.
  const auto& other = std::get<platform::NotReached>(*claim);
  return {nullptr, {}, {},
          StartEnd{kExitNotReached, fmt::format("Pelorn already runs for {}{}, but could not be reached: {}",
                                                data_dir.string(), process_text(other.pid), other.reason)}};
}

// Both callbacks hold `shell` by reference, so it must outlive the lock's serving. The first gives
// the lock a way to run work on the main thread.
void present_for_later_starts(platform::DataFolderLock& lock, platform::Shell& shell) {
  lock.serve([&shell](std::function<void()> work) { shell.post_to_main(std::move(work)); },
             [&shell](const std::string& startup_id) { return shell.present(startup_id); });
}

}  // namespace pelorn::app
