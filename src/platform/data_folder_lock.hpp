#pragma once
// One running Pelorn per data folder.
//
// The Pelorn that runs for a data folder holds a lock on it from before it touches anything there
// (the clean-up of a leftover engine, the database) until its process ends. A later start for the
// same folder asks that one to bring its window to the front and ends without touching the folder.
// The lock is the kernel's, on a file in the folder: it goes with its process however that ends,
// so a crash leaves nothing behind that keeps the next start out, and two paths to one folder
// meet at one lock. Starts for different folders (each test has its own) never meet, whatever
// session bus they share, or none.
//
// The request travels over a Unix socket beside the lock, made owner-only; the holder answers
// only connections from its own user, and a later start talks only to a holder of its own user.
// The holder serves every connection at once, so connections that say nothing (or nonsense) hold
// no later start up; a later start's connect and read end within its patience.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "util/result.hpp"

namespace pelorn::platform {

// How long a later start waits for the holder to answer: the holder answers from its main loop,
// which a holder still in its own start-up (a slow database, a credential store being started)
// reaches only after a while.
inline constexpr std::chrono::milliseconds kHandOverPatience{20000};

class DataFolderLock {
 public:
  DataFolderLock(DataFolderLock&&) = delete;
  // Lets go of the folder and stops answering (tests; the application holds it until it ends).
  ~DataFolderLock();

  // From now on each later start is answered: `post` hands work to the thread that owns the window
  // (any thread may call it), and there `present` brings the window to the front with the startup
  // id the later start was launched with ("" without one), answering whether there was a window.
  // Later starts that came before this call wait for it.
  using Post = std::function<void(std::function<void()>)>;
  using Present = std::function<bool(const std::string& startup_id)>;
  void serve(Post post, Present present);

  // Why later starts cannot reach this run, when its socket could not be made (a file system that
  // keeps no sockets): they then end saying that nothing answers. None when they can.
  const std::optional<std::string>& unreachable() const;

  struct Held;
  explicit DataFolderLock(std::unique_ptr<Held> held);

 private:
  std::unique_ptr<Held> held_;
};

// Another Pelorn holds the folder and has asked for its window to come to the front (whether it
// does is the window manager's call).
struct HandedOver {
  pid_t pid = 0;
};
// Another Pelorn holds the folder but could not be reached or did not answer in time; `reason`
// says which of them, as far as this side can tell.
struct NotReached {
  pid_t pid = 0;  // 0 when it could not be told
  std::string reason;
};
// The folder is this run's, but files cannot be locked where it lies (a network folder without a
// lock service, say): nothing keeps another Pelorn out of it. `reason` is the system's.
struct Unlocked {
  std::string reason;
};

using FolderClaim = std::variant<std::unique_ptr<DataFolderLock>, HandedOver, NotReached, Unlocked>;

// Why the folder cannot be taken.
struct ClaimFailure {
  enum class Kind {
    NotMade,  // the folder is missing and cannot be made: `text` is the system's error message
    Refused,  // it is not fit for this run (another user's, open to others, a lock file that is no
              // file): `text` says what and where
  };
  Kind kind;
  std::string text;
};

// Takes `data_dir` for this process (making it, owner-only, when it is missing), or, when another
// Pelorn holds it, asks that one to bring its window to the front with `startup_id`. A holder that
// is ending (its window is gone) lets go of the folder within moments: the folder is then taken.
//
// Before anything in it is read, the folder, its lock and socket and `private_entries` (paths
// relative to it) are checked: one that another user owns, or that another user can write to, is
// refused (what is in it may be theirs); what others could only read is made the user's alone. A
// lock file that is no regular file is refused; one of the user's own that they cannot read or
// write is given its owner-only mode back.
Result<FolderClaim, ClaimFailure> claim_data_folder(const std::filesystem::path& data_dir,
                                                    const std::string& startup_id,
                                                    std::chrono::milliseconds patience = kHandOverPatience,
                                                    std::span<const std::filesystem::path> private_entries = {});

// The id the desktop launched this process with, for its startup notification (X11) or window
// activation (Wayland); "" when there is none or it cannot be passed on.
std::string startup_notification_id();

}  // namespace pelorn::platform
