#include "platform/data_folder_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "support/connection_flood.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace pelorn::platform {
namespace {

using namespace std::chrono_literals;
using Lock = std::unique_ptr<DataFolderLock>;

// Gives the lock, or null for every other outcome, a failure included, so a test can assert on it
// directly. It passes an empty startup id and leaves the patience at its default.
Lock take(const std::filesystem::path& dir) {
  auto claim = claim_data_folder(dir, "");
  if (!claim || !std::holds_alternative<Lock>(*claim)) return nullptr;
  return std::move(std::get<Lock>(*claim));
}

// Tries the lock without waiting. flock locks belong to the open file, not to the process, so the
// fresh open here conflicts with any other holder. If the lock was free, it is taken for a moment
// and goes again with the close; a file that does not exist yet counts as not locked.
bool locked_by_another(const std::string& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// What a later start's claim came to, in words a failed expectation can show.
std::string outcome(const Result<FolderClaim, ClaimFailure>& claim) {
  if (!claim) return "failed: " + claim.error().text;
  if (std::holds_alternative<Lock>(*claim)) return "took the folder";
  if (auto* unlocked = std::get_if<Unlocked>(&*claim)) return "took the folder unlocked: " + unlocked->reason;
  if (auto* over = std::get_if<HandedOver>(&*claim)) return "handed over to " + std::to_string(over->pid);
  const auto& not_reached = std::get<NotReached>(*claim);
  return "not reached: " + std::to_string(not_reached.pid) + " " + not_reached.reason;
}

// Work handed to "the main thread", run when the test says so.
class MainThread {
 public:
  // The returned function works on this object's queue and may be called from another thread than
  // the one in run_next, hence the mutex.
  DataFolderLock::Post post() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mu_);
      work_.push_back(std::move(work));
      cv_.notify_all();
    };
  }
  // Waits up to the limit for one piece of work and runs it on the calling thread. False means
  // that nothing was posted in that time, which a test can assert on instead of hanging.
  bool run_next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !work_.empty(); })) return false;
    auto work = std::move(work_.front());
    work_.pop_front();
    // Unlocked before the work runs, so that the work itself, or another thread meanwhile, can
    // post more without a deadlock.
    lock.unlock();
    work();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
};

TEST(DataFolderLock, ALaterStartOfTheSameFolderBringsTheHoldersWindowForward) {
  test::TempDir root;
  // Neither "data" nor "pelorn" exists yet, so the claim has to make both.
  const auto folder = root / "data" / "pelorn";
  Lock holder = take(folder);
  ASSERT_TRUE(holder);
  struct stat info{};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type from st_mode and leaves the permission bits, with setuid, setgid
  // and sticky among them.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((folder / "pelorn.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u) << "the socket is for its owner only";

  // A start that asks before the holder serves (it is still starting up) waits for it.
  auto early = std::async(std::launch::async, [&] { return claim_data_folder(folder, "launcher-1_TIME1234"); });
  // Gives the early claim time to get to its waiting before serve is called. On a slow machine it
  // may come later; the test then still passes but no longer covers the early case.
  std::this_thread::sleep_for(300ms);
  MainThread main;
  std::vector<std::string> presented;
  holder->serve(main.post(), [&](const std::string& id) {
    presented.push_back(id);
    return true;
  });
  // The answer depends on this thread: if early.get() came first, nobody would run the posted work
  // and the claim would run out of patience.
  ASSERT_TRUE(main.run_next());
  auto claim = early.get();
  ASSERT_TRUE(claim && std::holds_alternative<HandedOver>(*claim)) << outcome(claim);
  // Holder and later start are both this process, so the pid handed back is our own.
  EXPECT_EQ(std::get<HandedOver>(*claim).pid, ::getpid());

  // Another spelling of the same folder meets the same lock; another folder is another run's.
  std::filesystem::create_symlink(root / "data", root / "link");
  auto later = std::async(std::launch::async, [&] { return claim_data_folder(root / "link" / "pelorn", ""); });
  ASSERT_TRUE(main.run_next());
  claim = later.get();
  EXPECT_TRUE(claim && std::holds_alternative<HandedOver>(*claim)) << outcome(claim);
  // One entry for each claim, in order: the first brought its startup id along, the second an
  // empty one.
  EXPECT_EQ(presented, (std::vector<std::string>{"launcher-1_TIME1234", ""}));
  EXPECT_TRUE(take(root / "other" / "pelorn")) << "a folder of its own is never held by another's run";
}

TEST(DataFolderLock, AHolderThatIsEndingLetsTheLaterStartTakeTheFolder) {
  test::TempDir root;
  const auto folder = root / "pelorn";
  Lock holder = take(folder);
  ASSERT_TRUE(holder);
  MainThread main;
  // False tells the later start that no window could be brought forward, so it must not report the
  // folder as handed over.
  holder->serve(main.post(), [](const std::string&) { return false; });  // its window is already gone

  auto later = std::async(std::launch::async, [&] { return claim_data_folder(folder, ""); });
  ASSERT_TRUE(main.run_next());
  // The order matters: the holder first answers the request, and only then gives up its lock. The
  // later start must still be trying for the folder at that point, or it would not end up with it.
  holder.reset();  // the process ends
  auto claim = later.get();
  EXPECT_TRUE(claim && std::holds_alternative<Lock>(*claim)) << outcome(claim);
}

TEST(DataFolderLock, AHolderThatDoesNotAnswerIsNamedAndTheLaterStartGivesUp) {
  test::TempDir root;
  const auto folder = root / "pelorn";
  Lock holder = take(folder);
  ASSERT_TRUE(holder);
  MainThread main;  // never runs what it is handed: the window's thread is stuck
  holder->serve(main.post(), [](const std::string&) { return true; });

  const auto started = std::chrono::steady_clock::now();
  auto claim = claim_data_folder(folder, "", 500ms);
  // The lower bound shows that the claim used its whole patience before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  ASSERT_TRUE(claim && std::holds_alternative<NotReached>(*claim)) << outcome(claim);
  EXPECT_EQ(std::get<NotReached>(*claim).pid, ::getpid());
  EXPECT_EQ(std::get<NotReached>(*claim).reason, "its window did not answer in time");
}

TEST(DataFolderLock, WhatACrashedHolderLeavesBehindKeepsNoOneOut) {
  test::TempDir root;
  const auto folder = root / "pelorn";
  std::filesystem::create_directories(folder);
  // A holder that never listens (a shell that locks the file, then sleeps with the lock, in place
  // of a Pelorn), with the socket file a crashed holder left behind.
  {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (folder / "pelorn.sock").c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // bind creates the socket file and the close leaves it on disk. Nothing ever listened on it,
    // so a connect finds the file but is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  pid_t flock_pid = -1;
  const std::string lock_file = (folder / "pelorn.lock").string();
  // ">>" opens the lock file without emptying it. The last exec replaces the shell with sleep,
  // which keeps both descriptor 9 and the pid, so flock_pid stays the process that holds the lock.
  std::string script = "exec 9>>'" + lock_file + "' && flock 9 && exec sleep 30";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
  ASSERT_EQ(posix_spawnp(&flock_pid, "sh", nullptr, nullptr, argv, environ), 0);
  bool held = false;
  // The shell needs a moment to get its lock, and claiming before that would simply take the
  // folder. The loop polls for up to 300 times 10 ms, about 3 s.
  for (int i = 0; i < 300 && !held; ++i) {
    std::this_thread::sleep_for(10ms);
    held = locked_by_another(lock_file);
  }
  ASSERT_TRUE(held);
  // Written only once the lock is seen held. This is the number that the claim is expected to name
  // as the holder's pid; rewriting the file does not disturb the lock.
  std::ofstream(lock_file) << flock_pid << "\n";

  auto claim = claim_data_folder(folder, "", 1s);
  ASSERT_TRUE(claim && std::holds_alternative<NotReached>(*claim)) << outcome(claim);
  EXPECT_EQ(std::get<NotReached>(*claim).pid, flock_pid);
  EXPECT_TRUE(std::get<NotReached>(*claim).reason.starts_with("nothing answers on pelorn.sock: "))
      << std::get<NotReached>(*claim).reason;

  ::kill(flock_pid, SIGKILL);  // the holder crashes
  ::waitpid(flock_pid, nullptr, 0);
  // waitpid has returned, so the process is gone and its descriptors are closed, which is what
  // released the lock.
  EXPECT_TRUE(take(folder)) << "the lock went with the holder, and its socket file keeps no one out";
}

TEST(DataFolderLock, AnotherUserCannotBringTheWindowForward) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  test::TempDir root;
  const auto folder = root / "pelorn";
  Lock holder = take(folder);
  ASSERT_TRUE(holder);
  std::atomic<bool> presented = false;
  // Posted work runs at once on whichever thread posts it, so no run_next is needed here, and the
  // flag is atomic because that thread need not be the test's.
  holder->serve([](std::function<void()> work) { work(); }, [&](const std::string&) { return presented = true; });
  // Folder and socket opened up, as a careless set-up might leave them: the peer check must hold.
  ::chmod(root.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  const std::string socket_path = (folder / "pelorn.sock").string();
  ::chmod(socket_path.c_str(), 0666);

  // The address is filled in before the fork, so that the child does not have to call snprintf.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here: the test process has other threads.
    constexpr uid_t kNobody = 65534;
    // The group goes first: once the uid is no longer root's, the process may not change its
    // group.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
    const char request[] = "present \n";
    // A send that fails because the holder has already hung up is a refusal as well, hence 0.
    // MSG_NOSIGNAL keeps a SIGPIPE from killing the child, which would fail the WIFEXITED check.
    // The length leaves out the string's closing zero byte.
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) _exit(0);
    char reply[64];
    // Any byte received counts as an answer and gives 1; a closed connection or an error gives 0.
    _exit(::recv(fd, reply, sizeof reply, 0) > 0 ? 1 : 0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: could not become nobody";
  EXPECT_FALSE(presented);
}

constexpr uid_t kNobody = 65534;

// Looks at the entry itself and not at what a link leads to. A missing entry gives 0, which
// matches none of the modes expected below.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// What another user may have put in the folder, or may still put there, is never taken for the
// user's own: such a folder is refused before its lock is even opened. What others could only
// read is taken away from them.
TEST(DataFolderLock, AFolderOthersOwnOrCanWriteIsRefusedAndOneTheyCanReadIsNarrowed) {
  namespace fs = std::filesystem;
  // Paths relative to the data folder that the claim is told to check along with the folder
  // itself.
  const std::vector<fs::path> engine = {"bin", "bin/llama-server.pid", "logs", "models"};
  // A failed ASSERT in here leaves only this lambda, so the case goes on and the test is reported
  // as failed. lchown changes a link itself, not its target.
  const auto chown_to_nobody = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0); };
  // Each case starts from an empty folder of mode 0700, which set_up then spoils. The refusal is
  // looked for as a part of the error text, so a case may give only its telling piece. An empty
  // modes_after checks no modes.
  struct Case {
    const char* label;
    bool needs_root;  // to make something another user's
    std::function<void(const fs::path& root, const fs::path& folder)> set_up;
    const char* refused;  // the refusal's text with {0} for the folder, or nullptr: taken
    std::vector<std::pair<const char*, mode_t>> modes_after;
  } cases[] = {
      {"another user's folder", true,
       [&](const fs::path&, const fs::path& folder) {
         ::chmod(folder.c_str(), 0777);
         chown_to_nobody(folder);
       },
       "the data folder {} belongs to another user, nobody (uid 65534): ", {}},
      // Refused as it is: the user looks through it first.
      {"a folder of the user's that others can write", false,
       [](const fs::path&, const fs::path& folder) { ::chmod(folder.c_str(), 0777); },
       "the data folder {0} can be written by other users (mode 0777), so what is in it may not be yours: look through "
       "it, then make it yours alone with chmod go-rwx {0}",
       {{"", 0777}}},
      // Root's group is root's alone (Debian's base-passwd lists no one in it, and gives it no
      // other user).
      {"a folder its group can write, a group of the user's alone", true,
       [](const fs::path&, const fs::path& folder) {
         ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
         ::chmod(folder.c_str(), 0770);
       },
       nullptr, {{"", 0700}}},
      {"a folder a group of others can write", true,
       [](const fs::path&, const fs::path& folder) {
         // Only the group changes; the owner stays root, so this is refused for the group's write
         // permission and not for its owner.
         ASSERT_EQ(::chown(folder.c_str(), 0, kNobody), 0);  // nogroup: nobody's and others' primary group
         ::chmod(folder.c_str(), 0770);
       },
       "the data folder {0} can be written by the group nogroup, gid 65534 (mode 0770), which is not yours alone, so "
       "what is in it may not be yours: look through it, then make it yours alone with chmod go-rwx {0}",
       {{"", 0770}}},
      {"a folder others can only read", false,
       [](const fs::path&, const fs::path& folder) {
         ::chmod(folder.c_str(), 0755);
         fs::create_directories(folder / "bin");
         ::chmod((folder / "bin").c_str(), 0755);
         std::ofstream(folder / "bin/llama-server.pid") << "1\n";
         ::chmod((folder / "bin/llama-server.pid").c_str(), 0644);
       },
       nullptr, {{"", 0700}, {"bin", 0700}, {"bin/llama-server.pid", 0600}}},
      {"an engine folder others can write, in a folder they can enter", false,
       [](const fs::path&, const fs::path& folder) {
         ::chmod(folder.c_str(), 0711);
         // Mode 0711 lets others pass through the folder without listing it, so they can reach bin
         // and write there. In the next case the folder stays at 0700, nobody else can get to
         // logs, and its 0777 is narrowed to 0700 instead of refused.
         fs::create_directories(folder / "bin");
         ::chmod((folder / "bin").c_str(), 0777);
       },
       "{0}/bin can be written by other users (mode 0777), so what is in it may not be yours: look through it, then "
       "make it yours alone with chmod go-rwx {0}/bin",
       {}},
      {"an engine folder others can write, in a folder they cannot enter", false,
       [](const fs::path&, const fs::path& folder) {
         fs::create_directories(folder / "logs");
         ::chmod((folder / "logs").c_str(), 0777);
       },
       nullptr, {{"logs", 0700}}},
      {"an engine record of another user", true,
       [&](const fs::path&, const fs::path& folder) {
         fs::create_directories(folder / "bin");
         std::ofstream(folder / "bin/llama-server.pid") << "1\n";
         chown_to_nobody(folder / "bin/llama-server.pid");
       },
       "{}/bin/llama-server.pid belongs to another user, nobody (uid 65534): remove it", {}},
      {"another user's lock file, open to all", true,
       [&](const fs::path&, const fs::path& folder) {
         std::ofstream(folder / "pelorn.lock") << "1\n";
         ::chmod((folder / "pelorn.lock").c_str(), 0666);
         chown_to_nobody(folder / "pelorn.lock");
       },
       "{}/pelorn.lock belongs to another user, nobody (uid 65534)", {}},
      {"a models link to a folder others can write", false,
       [](const fs::path& root, const fs::path& folder) {
         // The link's target lies outside the data folder, so the folder's own 0700 does not
         // shield it. The expected text starts at "/shared" because the path before it changes
         // with each temporary folder.
         fs::create_directories(root / "shared");
         ::chmod((root / "shared").c_str(), 0777);
         fs::create_directory_symlink(root / "shared", folder / "models");
       },
       "/shared, where {}/models leads, can be written by other users (mode 0777)", {}},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && !root) {
      // GTEST_SKIP would end the whole test here, and with it the cases that need no root.
      std::printf("[ SKIPPED  ] %s: needs root to make it another user's\n", c.label);
      continue;
    }
    test::TempDir dir;
    const auto folder = dir / "pelorn";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    c.set_up(dir.path(), folder);
    // One case puts a lock file there itself, so the check further down compares before and after
    // instead of expecting none.
    const bool had_lock = fs::exists(folder / "pelorn.lock");

    auto claim = claim_data_folder(folder, "", 1s, engine);
    if (!c.refused) {
      EXPECT_TRUE(claim && std::holds_alternative<Lock>(*claim)) << outcome(claim);
      for (const auto& [entry, mode] : c.modes_after) EXPECT_EQ(mode_of(folder / entry), mode) << entry;
      continue;
    }
    ASSERT_FALSE(claim) << outcome(claim);
    EXPECT_EQ(claim.error().kind, ClaimFailure::Kind::Refused);
    // The pattern comes from the table at run time, so fmt has to be told not to check it while
    // compiling. Both {} and {0} take the one argument: for a folder /tmp/a/pelorn, "{0}/bin can
    // be written" becomes "/tmp/a/pelorn/bin can be written".
    const std::string expected = fmt::format(fmt::runtime(c.refused), folder.string());
    EXPECT_NE(claim.error().text.find(expected), std::string::npos) << claim.error().text << "\nwanted: " << expected;
    EXPECT_EQ(fs::exists(folder / "pelorn.lock"), had_lock) << "the lock was made in a folder that was refused";
    // For a refused folder these modes show that it was left as found: the one set to 0777 must
    // still be 0777.
    for (const auto& [entry, mode] : c.modes_after) EXPECT_EQ(mode_of(folder / entry), mode) << entry;
  }
}

TEST(DataFolderLock, ALaterStartIsAnsweredWhileConnectionsThatSendNoRequestFloodTheHolder) {
  test::TempDir root;
  const auto folder = root / "pelorn";
  Lock holder = take(folder);
  ASSERT_TRUE(holder);
  // A window that answers at once, on a thread of its own.
  MainThread main;
  std::atomic<bool> done = false;
  // The 50 ms limit lets the loop look at done again even when no work comes; with the default it
  // could take 5 s to end.
  std::thread window([&] {
    while (!done) main.run_next(50ms);
  });
  holder->serve(main.post(), [](const std::string&) { return true; });

  // The flood lives only inside this lambda: it is up before the claim starts and is taken down
  // once the claim has its result.
  auto claim = [&] {
    test::ConnectionFlood flood(folder / "pelorn.sock", 300);
    // Well within a start's patience, however many connections wait.
    return claim_data_folder(folder, "", 2s);
  }();
  // Set only after the claim has returned, since the window thread has to be running to answer it.
  done = true;
  window.join();
  EXPECT_TRUE(claim && std::holds_alternative<HandedOver>(*claim)) << outcome(claim);
}

// A later start that asks a holder which takes no part in the exchange ends when its patience
// does, and says how far it got.
TEST(DataFolderLock, ALaterStartEndsWithinItsPatienceSayingWhereTheHolderStopped) {
  struct Case {
    const char* label;
    bool queue_full;  // the holder's queue has no room for one more connection
    const char* reason;
  } cases[] = {
      {"it takes no connection", true, "it did not take the connection in time"},
      {"it reads no request", false, "it did not read the request in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir root;
    const auto folder = root / "pelorn";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    // The holder: the folder's lock, through a descriptor of its own, and a socket it never serves.
    const std::string lock_file = (folder / "pelorn.lock").string();
    // The claim opens the lock file anew, so this flock keeps it out although both are in the same
    // process.
    const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (folder / "pelorn.sock").c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Even with a backlog of 0, Linux lets one connection wait in the queue. That is how the
    // second case gets connected although nothing here ever calls accept.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    // Fills the queue until a connect fails. The sockets are non-blocking, so the one that finds
    // no room fails at once instead of waiting, and those that got in stay open to keep their
    // places.
    while (c.queue_full) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        break;
      }
      queued.push_back(fd);
    }

    const auto started = std::chrono::steady_clock::now();
    auto later = std::async(std::launch::async, [&] { return claim_data_folder(folder, "", 1s); });
    // Ten times the claim's patience of 1 s. Without this bound, a claim that hangs in connect
    // would hang the whole test run in later.get().
    bool stuck = later.wait_for(10s) != std::future_status::ready;
    if (stuck) ::close(listener);  // wakes a connect that waits for room
    auto claim = later.get();
    EXPECT_FALSE(stuck) << "the later start was still waiting after 10 s";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    for (const int fd : queued) ::close(fd);
    // If the claim was stuck, the listener is closed already, and its number may by now belong to
    // another descriptor.
    if (!stuck) ::close(listener);
    ::close(lock);
    ASSERT_TRUE(claim && std::holds_alternative<NotReached>(*claim)) << outcome(claim);
    // Reached with every descriptor closed, so a failed ASSERT above leaves nothing open for the
    // tests that follow.
    EXPECT_EQ(std::get<NotReached>(*claim).reason, c.reason);
  }
}

// The Wayland token wins when both variables are set. An id with a blank or a line feed in it is
// dropped whole, not cleaned up: "two words" gives the empty string, the same as no id at all.
TEST(StartupNotificationId, IsTakenFromTheLauncherWhenItCanBePassedOn) {
  struct Case {
    const char* activation_token;
    const char* startup_id;
    const char* expect;
  } cases[] = {
      {nullptr, nullptr, ""},
      {nullptr, "pelorn-1234-host-_TIME5678", "pelorn-1234-host-_TIME5678"},
      {"wayland-token", "x11-id_TIME1", "wayland-token"},
      {nullptr, "two words", ""},
      {nullptr, "line\nfeed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    // Both variables are set or removed for each case, so neither the previous case nor the
    // desktop that started the tests can show through. setenv must not be given a null value,
    // hence the unsetenv branch.
    c.activation_token ? ::setenv("XDG_ACTIVATION_TOKEN", c.activation_token, 1) : ::unsetenv("XDG_ACTIVATION_TOKEN");
    c.startup_id ? ::setenv("DESKTOP_STARTUP_ID", c.startup_id, 1) : ::unsetenv("DESKTOP_STARTUP_ID");
    EXPECT_EQ(startup_notification_id(), c.expect);
  }
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  ::unsetenv("DESKTOP_STARTUP_ID");
}

}  // namespace
}  // namespace pelorn::platform
