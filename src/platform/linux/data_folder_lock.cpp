#include "platform/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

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

// Makes the folder, its own level owner-only (as the database wants it), its parents as usual.
Result<UniqueFd> open_folder(const fs::path& data_dir) {
  if (auto made = util::make_owner_only_folder(data_dir); !made) {
    const int error = made.error().error;
    switch (made.error().step) {
      case util::FolderError::Step::Parents:
        return fail(fmt::format("cannot create {}: {}", data_dir.parent_path().string(),
                                std::generic_category().message(error)));
      case util::FolderError::Step::Folder:
        return fail(fmt::format("cannot create {}: {}", data_dir.string(), os_error(error)));
      case util::FolderError::Step::NotAFolder:
        break;  // the open says what is there instead
    }
  }
  UniqueFd dir(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(fmt::format("cannot open {}: {}", data_dir.string(), os_error(errno)));
  return dir;
}

// true once the lock is ours, false while another process holds it.
Result<bool> try_lock(int lock_fd) {
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(fmt::format("cannot lock {}: {}", kLockFile, os_error(errno)));
  }
}

}  // namespace

// ---- the holder -----------------------------------------------------------------------------------

struct DataFolderLock::Held {
  UniqueFd lock;
  // None when the socket could not be made: later starts then find no one to ask.
  std::unique_ptr<hand_over::Server> server;
};

DataFolderLock::DataFolderLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

DataFolderLock::~DataFolderLock() = default;

void DataFolderLock::serve(Post post, Present present) {
  if (held_->server) held_->server->serve(std::move(post), std::move(present));
}

// ---- taking the folder ----------------------------------------------------------------------------

Result<FolderClaim> claim_data_folder(const fs::path& data_dir, const std::string& startup_id,
                                      std::chrono::milliseconds patience) {
  PELORN_TRY_ASSIGN(auto dir, open_folder(data_dir));
  UniqueFd lock(::openat(dir.get(), kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFile));
  if (!lock) return fail(fmt::format("cannot open {}: {}", (data_dir / kLockFile).string(), os_error(errno)));

  const auto started = Clock::now();
  hand_over::Answer last{Asked::NoListener, 0, "it did not answer"};
  for (;;) {
    PELORN_TRY_ASSIGN(const bool ours, try_lock(lock.get()));
    if (ours) {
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
        logger().warn("later starts for {} cannot reach this window: {}", data_dir.string(), server.error());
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
