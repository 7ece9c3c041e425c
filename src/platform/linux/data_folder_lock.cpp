#include "platform/data_folder_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace pelorn::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using util::UniqueFd;

const auto& logger() {
  static const auto log = util::log::get("pelorn::platform::data_folder_lock");
  return log;
}

constexpr const char* kLockFile = "pelorn.lock";
constexpr const char* kSocketFile = "pelorn.sock";
constexpr mode_t kPrivateFile = 0600;
constexpr int kBacklog = 16;

// A holder binds its socket right after it takes the lock: one that has not after this long never will.
constexpr std::chrono::milliseconds kListenerGrace{2000};
constexpr std::chrono::milliseconds kRetryPause{50};
// A later start sends its request at once; a connection that sends nothing is not waited for longer.
constexpr std::chrono::milliseconds kRequestWait{1000};
// A startup-notification id is short; anything longer is no request of ours.
constexpr size_t kLongestLine = 4096;

constexpr std::string_view kPresentRequest = "present ";
constexpr std::string_view kPresented = "presented";
constexpr std::string_view kNoWindow = "no window";

std::string os_error(int error) { return util::os_error_text(error); }

// The folder at `dir_fd` by a path that stays short however deep the folder lies: a socket's
// address holds at most 107 bytes of path.
sockaddr_un socket_address(int dir_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  fmt::format_to_n(address.sun_path, sizeof address.sun_path - 1, "/proc/self/fd/{}/{}", dir_fd, kSocketFile);
  return address;
}

bool same_user(int socket_fd, pid_t* peer_pid = nullptr) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  if (peer_pid) *peer_pid = peer.pid;
  return peer.uid == ::geteuid();
}

struct LineRead {
  std::optional<std::string> line;  // without its line feed
  bool timed_out = false;           // else the peer ended first, or sent no line of ours
};

LineRead read_line(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {std::nullopt, true};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return {std::nullopt, true};
    if (ready < 0) return {};
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    line.append(buffer, static_cast<size_t>(got));
    if (const size_t end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return {std::move(line)};
    }
    if (line.size() > kLongestLine) return {};
  }
}

bool send_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  // A peer that has gone must not end us with SIGPIPE.
  return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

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

// The socket later starts reach us on. Only a lock holder binds it, so a file left there by a
// holder that crashed is no one's and goes first.
Result<UniqueFd> listen_beside(int dir_fd) {
  if (::unlinkat(dir_fd, kSocketFile, 0) != 0 && errno != ENOENT)
    return fail(fmt::format("cannot replace {}: {}", kSocketFile, os_error(errno)));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(fmt::format("cannot make a socket: {}", os_error(errno)));
  // Before bind, the mode of the socket is the mode its file gets: never reachable by others.
  if (::fchmod(fd.get(), kPrivateFile) != 0) return fail(fmt::format("cannot make the socket private: {}", os_error(errno)));
  const sockaddr_un address = socket_address(dir_fd);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(fmt::format("cannot bind {}: {}", kSocketFile, os_error(errno)));
  if (::listen(fd.get(), kBacklog) != 0) return fail(fmt::format("cannot listen on {}: {}", kSocketFile, os_error(errno)));
  return fd;
}

enum class Asked { Presented, NoListener, Ending, Silent };

struct Answer {
  Asked asked;
  pid_t pid = 0;
  std::string detail;
};

Answer ask_to_present(int dir_fd, const std::string& startup_id, Clock::time_point deadline) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {Asked::NoListener, 0, fmt::format("cannot make a socket: {}", os_error(errno))};
  const sockaddr_un address = socket_address(dir_fd);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {Asked::NoListener, 0, fmt::format("nothing answers on {}: {}", kSocketFile, os_error(errno))};
  pid_t pid = 0;
  if (!same_user(fd.get(), &pid))
    return {Asked::NoListener, 0, fmt::format("{} belongs to another user", kSocketFile)};
  if (!send_line(fd.get(), std::string(kPresentRequest) + startup_id))
    return {Asked::Ending, pid, "it closed the connection"};
  const LineRead reply = read_line(fd.get(), deadline);
  if (reply.line == kPresented) return {Asked::Presented, pid, ""};
  if (reply.timed_out) return {Asked::Silent, pid, "its window did not answer in time"};
  // It closed without presenting, or said it has no window: it is ending, and its lock goes with it.
  return {Asked::Ending, pid, "it is ending"};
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
  UniqueFd listener;  // none when the socket could not be made: later starts then find no one to ask
  UniqueFd wake;      // ends the thread
  std::thread thread;

  struct Request {
    std::shared_ptr<UniqueFd> connection;
    std::string startup_id;
  };
  std::mutex mu;
  Post post;
  Present present;
  std::vector<Request> waiting;  // came before serve()

  // Answered where the window lives. Work that never runs there (the loop has ended) goes with the
  // process, which closes the connection: the later start sees this one ending.
  static void answer(const Post& post, Present present, Request request) {
    post([present = std::move(present), request = std::move(request)] {
      const bool shown = present(request.startup_id);
      send_line(request.connection->get(), shown ? kPresented : kNoWindow);
    });
  }

  void take(UniqueFd connection) {
    if (!same_user(connection.get())) {
      logger().warn("refused a connection of another user on {}", kSocketFile);
      return;
    }
    auto line = read_line(connection.get(), Clock::now() + kRequestWait).line;
    if (!line || !line->starts_with(kPresentRequest)) return;
    Request request{std::make_shared<UniqueFd>(std::move(connection)), line->substr(kPresentRequest.size())};
    std::unique_lock guard(mu);
    if (!present) {
      waiting.push_back(std::move(request));
      return;
    }
    const Post to_main = post;
    Present shown = present;
    guard.unlock();
    answer(to_main, std::move(shown), std::move(request));
  }

  void run() {
    for (;;) {
      pollfd p[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        logger().error("later starts are no longer answered: {}", os_error(errno));
        return;
      }
      if (p[1].revents) return;
      if (!p[0].revents) continue;
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) take(std::move(connection));
    }
  }
};

DataFolderLock::DataFolderLock(std::unique_ptr<Held> held) : held_(std::move(held)) {
  if (held_->listener) held_->thread = std::thread([h = held_.get()] { h->run(); });
}

DataFolderLock::~DataFolderLock() {
  if (held_->thread.joinable()) {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(held_->wake.get(), &one, sizeof one);
    (void)ignored;
    held_->thread.join();
  }
}

void DataFolderLock::serve(Post post, Present present) {
  std::vector<Held::Request> waiting;
  {
    std::lock_guard guard(held_->mu);
    held_->post = post;
    held_->present = present;
    waiting = std::exchange(held_->waiting, {});
  }
  for (auto& request : waiting) Held::answer(post, present, std::move(request));
}

// ---- taking the folder ----------------------------------------------------------------------------

Result<FolderClaim> claim_data_folder(const fs::path& data_dir, const std::string& startup_id,
                                      std::chrono::milliseconds patience) {
  PELORN_TRY_ASSIGN(auto dir, open_folder(data_dir));
  UniqueFd lock(::openat(dir.get(), kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFile));
  if (!lock) return fail(fmt::format("cannot open {}: {}", (data_dir / kLockFile).string(), os_error(errno)));

  const auto started = Clock::now();
  Answer last{Asked::NoListener, 0, "it did not answer"};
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
      UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
      auto listening = wake ? listen_beside(dir.get())
                            : Result<UniqueFd>(fail(fmt::format("cannot make an event descriptor: {}", os_error(errno))));
      if (listening) {
        held->listener = std::move(*listening);
        held->wake = std::move(wake);
      } else {
        logger().warn("later starts for {} cannot reach this window: {}", data_dir.string(), listening.error());
      }
      return FolderClaim(std::make_unique<DataFolderLock>(std::move(held)));
    }

    const pid_t holder = last.pid ? last.pid : recorded_holder(lock.get());
    if (Clock::now() - started >= patience) return FolderClaim(NotReached{holder, last.detail});
    last = ask_to_present(dir.get(), startup_id, started + patience);
    if (!last.pid) last.pid = holder;
    switch (last.asked) {
      case Asked::Presented:
        return FolderClaim(HandedOver{last.pid});
      case Asked::Silent:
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
    const std::string_view id(value);
    // It travels as one line of text: an id with spaces or control bytes cannot be passed on.
    if (id.size() > kLongestLine - kPresentRequest.size() ||
        std::any_of(id.begin(), id.end(), [](unsigned char c) { return c <= ' ' || c >= 0x7f; }))
      return "";
    return std::string(id);
  }
  return "";
}

}  // namespace pelorn::platform
