#include "platform/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/data_folder_check.hpp"
#include "platform/linux/hand_over.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace pelorn::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using hand_over::Asked;
using util::UniqueFd;

const auto& logger() {
  static const auto log = util::log::get("pelorn::platform::data_folder_lock");
  return log;
}

constexpr const char* kLockFile = "pelorn.lock";
constexpr mode_t kPrivateFile = 0600;

// A holder binds its socket right after it takes the lock: one that has not after this long never will.
constexpr std::chrono::milliseconds kListenerGrace{2000};
constexpr std::chrono::milliseconds kRetryPause{50};

std::string os_error(int error) { return util::os_error_text(error); }

pid_t recorded_holder(int lock_fd) {
  char text[32] = {};
  const ssize_t got = ::pread(lock_fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  pid_t pid = 0;
  auto [end, error] = std::from_chars(text, text + got, pid);
  return error == std::errc() && pid > 0 ? pid : 0;
}

Failure<ClaimFailure> refuse(std::string text) { return fail(ClaimFailure{ClaimFailure::Kind::Refused, std::move(text)}); }

// Makes the folder, its own level owner-only (as the database wants it), its parents as usual.
Result<UniqueFd, ClaimFailure> open_folder(const fs::path& data_dir) {
  if (auto made = util::make_owner_only_folder(data_dir); !made) {
    const int error = made.error().step == util::FolderError::Step::NotAFolder ? ENOTDIR : made.error().error;
    return fail(ClaimFailure{ClaimFailure::Kind::NotMade, std::generic_category().message(error)});
  }
  // Read-only: enough to look at it, to lock and listen beside it and to narrow its mode.
  UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return refuse(folder_check::cannot_open(data_dir, errno));
  return dir;
}

// The lock file, opened for reading and writing. Something there that is no regular file is no
// one's lock (a holder only ever locks a regular file it opened without following a link): it is
// refused by name rather than replaced, since two starts that each replaced it at once could each
// lock a file of their own. A file of the user's that they cannot open (its mode was narrowed to
// nothing) gets its owner-only mode back: it stays the same file, whoever holds it.
Result<UniqueFd, ClaimFailure> open_lock_file(int dir_fd, const fs::path& data_dir) {
  const fs::path shown = data_dir / kLockFile;
  const auto not_a_file = [&](const char* what) {
    return refuse(fmt::format("{} is {}, not the lock file: remove it, and Pelorn makes its lock file anew",
                              shown.string(), what));
  };
  // rm takes no folder: the command is named, and what may be in it.
  const auto a_folder = [&] {
    return refuse(fmt::format("{0} is a folder, not the lock file: look through it, then remove it with rm -r {1}, "
                              "and Pelorn makes its lock file anew",
                              shown.string(), folder_check::shell_word(shown.string())));
  };
  bool mode_given_back = false;
  for (;;) {
    // Without O_NONBLOCK a FIFO there would hold this open until some writer came.
    UniqueFd fd(::openat(dir_fd, kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kPrivateFile));
    const int error = errno;
    if (fd) {
      struct stat info{};
      if (::fstat(fd.get(), &info) != 0)
        return refuse(fmt::format("cannot examine {}: {}", shown.string(), os_error(errno)));
      if (S_ISFIFO(info.st_mode)) return not_a_file("a named pipe");
      if (!S_ISREG(info.st_mode)) return not_a_file("a device");
      return fd;
    }
    if (error == ELOOP) return not_a_file("a symbolic link");
    if (error == EISDIR) return a_folder();
    if (error == ENXIO) return not_a_file("a socket");
    struct stat info{};
    if (error == EACCES && !mode_given_back && ::fstatat(dir_fd, kLockFile, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
      mode_given_back = true;
      if (::fchmodat(dir_fd, kLockFile, kPrivateFile, 0) == 0) continue;
    }
    return refuse(fmt::format("cannot open {}: {}", shown.string(), os_error(error)));
  }
}

enum class Locked { Ours, Held, Impossible };

// Errors of a file system that cannot lock files at all (a network one without a lock service,
// one that offers no locks), rather than of this file or this moment.
bool locks_impossible(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

struct LockAttempt {
  Locked locked;
  int error = 0;  // why locking is impossible
};

Result<LockAttempt, ClaimFailure> try_lock(int lock_fd, const fs::path& data_dir) {
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return LockAttempt{Locked::Ours};
    if (errno == EWOULDBLOCK) return LockAttempt{Locked::Held};
    if (locks_impossible(errno)) return LockAttempt{Locked::Impossible, errno};
    if (errno != EINTR)
      return refuse(fmt::format("cannot lock {}: {}", (data_dir / kLockFile).string(), os_error(errno)));
  }
}

}  // namespace

// ---- the holder -----------------------------------------------------------------------------------

struct DataFolderLock::Held {
  UniqueFd lock;
  // None when the socket could not be made (`unreachable` says why): later starts then find no
  // one to ask.
  std::unique_ptr<hand_over::Server> server;
  std::optional<std::string> unreachable;
};

DataFolderLock::DataFolderLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

DataFolderLock::~DataFolderLock() = default;

const std::optional<std::string>& DataFolderLock::unreachable() const { return held_->unreachable; }

void DataFolderLock::serve(Post post, Present present) {
  if (held_->server) held_->server->serve(std::move(post), std::move(present));
}

// ---- taking the folder ----------------------------------------------------------------------------

Result<FolderClaim, ClaimFailure> claim_data_folder(const fs::path& data_dir, const std::string& startup_id,
                                                    std::chrono::milliseconds patience,
                                                    std::span<const fs::path> private_entries) {
  PELORN_TRY_ASSIGN(auto dir, open_folder(data_dir));
  std::vector<fs::path> entries{kLockFile, hand_over::kSocketFile};
  entries.insert(entries.end(), private_entries.begin(), private_entries.end());
  if (auto fit = folder_check::check_private(dir.get(), data_dir, entries); !fit) return refuse(std::move(fit).error());
  PELORN_TRY_ASSIGN(UniqueFd lock, open_lock_file(dir.get(), data_dir));

  const auto started = Clock::now();
  hand_over::Answer last{Asked::NoListener, 0, "it did not answer"};
  for (;;) {
    PELORN_TRY_ASSIGN(const LockAttempt attempt, try_lock(lock.get(), data_dir));
    if (attempt.locked == Locked::Impossible) return FolderClaim(Unlocked{os_error(attempt.error)});
    if (attempt.locked == Locked::Ours) {
      // Who holds it, for the message of a later start that cannot reach us.
      const std::string pid = fmt::format("{}\n", ::getpid());
      if (::ftruncate(lock.get(), 0) != 0 || ::pwrite(lock.get(), pid.data(), pid.size(), 0) < 0)
        logger().warn("cannot note this process in {}: {}", kLockFile, os_error(errno));
      auto held = std::make_unique<DataFolderLock::Held>();
      held->lock = std::move(lock);
      // Without it the folder is still ours; later starts only cannot reach the window.
      if (auto server = hand_over::Server::open(dir.get()))
        held->server = std::move(*server);
      else
        held->unreachable = std::move(server).error();
      return FolderClaim(std::make_unique<DataFolderLock>(std::move(held)));
    }

    const pid_t holder = last.pid ? last.pid : recorded_holder(lock.get());
    if (Clock::now() - started >= patience) return FolderClaim(NotReached{holder, last.detail});
    last = hand_over::ask_to_present(dir.get(), startup_id, started + patience);
    if (!last.pid) last.pid = holder;
    switch (last.asked) {
      case Asked::Presented:
        return FolderClaim(HandedOver{last.pid});
      case Asked::Silent:
      case Asked::Busy:
        return FolderClaim(NotReached{last.pid, last.detail});
      case Asked::NoListener:
        if (Clock::now() - started >= kListenerGrace) return FolderClaim(NotReached{last.pid, last.detail});
        break;
      case Asked::Ending:
        break;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::string startup_notification_id() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    // It travels as one line of text: an id with spaces or control bytes cannot be passed on.
    return hand_over::fits_a_request(value) ? std::string(value) : "";
  }
  return "";
}

}  // namespace pelorn::platform
