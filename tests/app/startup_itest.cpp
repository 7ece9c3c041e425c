// The real executable's start-up and exit, as a user starts it.
#include <gtest/gtest.h>

#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "local_ai/paths.hpp"
#include "platform/data_folder_lock.hpp"
#include "platform/process.hpp"
#include "support/connection_flood.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace pelorn {
namespace {

struct Outcome {
  int exit_code = -1;
  std::string stderr_text;
};

// Runs the binary with a fresh environment of our choosing (no display unless given one), as
// another user when `as` (a command that runs the rest as them) is given.
Outcome run_pelorn(const std::string& env_assignments, const std::string& as = "") {
  const std::string command =
      as + " env -i PATH=/usr/bin:/bin " + env_assignments + " '" PELORN_EXECUTABLE "' 2>&1 >/dev/null";
  Outcome out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.stderr_text.append(buf.data(), n);
  const int status = pclose(pipe);
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(Startup, AnUnusableDataFolderEndsWith101BeforeAnyWindow) {
  test::TempDir dir;
  std::ofstream(dir / "not-a-folder") << "x";
  const Outcome out = run_pelorn("HOME='" + dir.path().string() + "' XDG_DATA_HOME='" +
                                 (dir / "not-a-folder").string() + "/data'");
  EXPECT_EQ(out.exit_code, 101) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("failed to initialize database: Failed to create data directory: "),
            std::string::npos)
      << out.stderr_text;
  // The database step failed first: no display was even asked for.
  EXPECT_EQ(out.stderr_text.find("error while running Pelorn"), std::string::npos) << out.stderr_text;
}

TEST(Startup, NoDisplayEndsWith101AfterTheDatabaseIsReady) {
  test::TempDir dir;
  const Outcome out = run_pelorn("HOME='" + dir.path().string() + "' XDG_DATA_HOME='" + dir.path().string() +
                                 "/data' DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
  EXPECT_EQ(out.exit_code, 101) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("error while running Pelorn"), std::string::npos) << out.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(dir / "data/pelorn/pelorn.db"));
}

// `sleep 30` once it runs the sleep executable.
pid_t sleeping() {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return -1;
  for (int i = 0; i < 300; ++i) {
    auto id = platform::process_identity(pid);
    if (id && id->exe.ends_with("/sleep")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Startup, ASecondStartForAFolderInUseEndsBeforeTouchingIt) {
  struct Case {
    const char* label;
    bool answers;  // the running Pelorn (this test) answers, or only holds the folder
    int exit_code;
    const char* says;
  } cases[] = {
      {"the running one answers", true, 0, ": its window was asked to come to the front\n"},
      {"the running one cannot be reached", false, 75, ", but could not be reached: nothing answers on pelorn.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const auto data = dir / "data" / "pelorn";
    std::unique_ptr<platform::DataFolderLock> held;
    pid_t holder_pid = ::getpid();
    pid_t shell = -1;
    std::mutex presented_mu;  // written by the holder's listening thread
    std::vector<std::string> presented;
    if (c.answers) {
      auto claim = platform::claim_data_folder(data, "");
      ASSERT_TRUE(claim && std::holds_alternative<std::unique_ptr<platform::DataFolderLock>>(*claim));
      held = std::move(std::get<std::unique_ptr<platform::DataFolderLock>>(*claim));
      held->serve([](std::function<void()> work) { work(); },
                  [&](const std::string& id) {
                    std::lock_guard lock(presented_mu);
                    presented.push_back(id);
                    return true;
                  });
    } else {
      // A holder that never listens: a shell that locks the folder's lock file and sleeps.
      std::filesystem::create_directories(data);
      const std::string script = "echo $$ > '" + (data / "pelorn.lock").string() + "' && exec 9<'" +
                                 (data / "pelorn.lock").string() + "' && flock 9 && exec sleep 30";
      char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
      ASSERT_EQ(posix_spawnp(&shell, "sh", nullptr, nullptr, argv, environ), 0);
      holder_pid = shell;
      for (int i = 0; i < 300; ++i) {
        auto id = platform::process_identity(shell);
        if (id && id->exe.ends_with("/sleep")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // The running one's engine, recorded as earlier versions did (no owner): a clean-up would end it.
    const pid_t engine = sleeping();
    ASSERT_GT(engine, 0);
    auto engine_id = platform::process_identity(engine);
    ASSERT_TRUE(engine_id);
    const auto record = local_ai::engine_record_path(data);
    ASSERT_TRUE(platform::write_process_record(record, {*engine_id, std::nullopt}));
    const std::string recorded = read_file(record);

    // No display: the second start must not need one to hand over.
    const Outcome out = run_pelorn("HOME='" + dir.path().string() + "' XDG_DATA_HOME='" + (dir / "data").string() +
                                   "' DESKTOP_STARTUP_ID=launcher-7_TIME99");
    EXPECT_EQ(out.exit_code, c.exit_code) << out.stderr_text;
    EXPECT_NE(out.stderr_text.find(fmt::format("Pelorn already runs for {} (process {}){}", data.string(), holder_pid,
                                               c.says)),
              std::string::npos)
        << out.stderr_text;
    if (c.answers) {
      std::lock_guard lock(presented_mu);
      EXPECT_EQ(presented, std::vector<std::string>{"launcher-7_TIME99"});
    }
    // Nothing of the folder was touched: no clean-up, no database.
    EXPECT_EQ(out.stderr_text.find(">>> [INIT]"), std::string::npos) << out.stderr_text;
    EXPECT_EQ(::waitpid(engine, nullptr, WNOHANG), 0) << "the running one's engine was ended";
    EXPECT_EQ(read_file(record), recorded);
    EXPECT_FALSE(std::filesystem::exists(data / "pelorn.db"));

    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
    if (shell > 0) {
      ::kill(shell, SIGKILL);
      ::waitpid(shell, nullptr, 0);
    }
  }
}

// The environment of a start for the data folder `data` (XDG_DATA_HOME is its parent).
std::string for_folder(const test::TempDir& dir, const std::filesystem::path& data) {
  return "HOME='" + dir.path().string() + "' XDG_DATA_HOME='" + data.parent_path().string() + "'";
}

TEST(Startup, ALockFileThatIsNoFileEndsTheStartNamingIt) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    std::function<void(const fs::path& lock)> place;
    const char* says;  // after the lock file's path; nullptr: the start goes on
  } cases[] = {
      {"a symbolic link", [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "elsewhere", lock); },
       " is a symbolic link, not the lock file: remove it"},
      // rm alone does not remove a folder.
      {"a folder", [](const fs::path& lock) { fs::create_directory(lock); },
       " is a folder, not the lock file: look through it, then remove it with rm -r "},
      {"a named pipe", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       " is a named pipe, not the lock file"},
      // The user's own lock file, which they took reading and writing from: it is theirs to lock.
      {"a file of mode 0000", [](const fs::path& lock) {
         std::ofstream(lock) << "1\n";
         ::chmod(lock.c_str(), 0);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const auto data = dir / "data" / "pelorn";
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    std::ofstream(data / "elsewhere") << "";
    c.place(data / "pelorn.lock");
    const Outcome out = run_pelorn(for_folder(dir, data));
    EXPECT_EQ(out.exit_code, 101) << out.stderr_text;
    if (!c.says) {
      // No display: the start went on to the window.
      EXPECT_NE(out.stderr_text.find("error while running Pelorn"), std::string::npos) << out.stderr_text;
      if (::geteuid() != 0) {
        EXPECT_EQ(fs::status(data / "pelorn.lock").permissions(), fs::perms(0600));
      }
      continue;
    }
    EXPECT_NE(out.stderr_text.find("Pelorn will not start: " + (data / "pelorn.lock").string() + c.says),
              std::string::npos)
        << out.stderr_text;
    EXPECT_FALSE(fs::exists(data / "pelorn.db")) << "it ran on without the lock";
  }
}

TEST(Startup, WhereFilesCannotBeLockedTheStartSaysSoAndGoesOn) {
  test::TempDir dir;
  const auto data = dir / "data" / "pelorn";
  // The stand-in for a folder on a file system without locks fails the lock with ENOLCK.
  const Outcome out = run_pelorn(for_folder(dir, data) + " LD_PRELOAD='" PELORN_NO_LOCKS "' ASAN_OPTIONS=verify_asan_link_order=0");
  EXPECT_NE(out.stderr_text.find(fmt::format("Pelorn cannot lock its data folder {} (No locks available (os error 37)): "
                                             "it runs without the lock",
                                             data.string())),
            std::string::npos)
      << out.stderr_text;
  // No display: it went on as far as the window.
  EXPECT_EQ(out.exit_code, 101) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("error while running Pelorn"), std::string::npos) << out.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(data / "pelorn.db"));
}

// Another user made the data folder (XDG_DATA_HOME in a shared place), or could write to it, and
// left an engine record there naming a process of the user's own, as a Pelorn that has gone would
// have recorded its engine: the start refuses the folder before it reads or ends anything.
TEST(Startup, AFolderThatIsNotTheUsersAloneIsRefusedBeforeAnythingInItIsActedOn) {
  namespace fs = std::filesystem;
  constexpr uid_t kNobody = 65534;
  const auto nobodys = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0); };
  struct Case {
    const char* label;
    bool needs_root;
    std::function<void(const fs::path& data)> set_up;  // after the record is planted
    const char* says;                                  // with {0} for the folder
  } cases[] = {
      {"another user's folder, open to all, with their lock", true,
       [&](const fs::path& data) {
         std::ofstream(data / "pelorn.lock") << "";
         ::chmod((data / "pelorn.lock").c_str(), 0666);
         for (const char* entry : {"pelorn.lock", "bin/llama-server.pid", "bin", ""}) nobodys(data / entry);
         ::chmod(data.c_str(), 0777);
       },
       "Pelorn will not start: the data folder {0} belongs to another user, nobody (uid 65534)"},
      {"the user's own folder, open to all", false, [](const fs::path& data) { ::chmod(data.c_str(), 0777); },
       "Pelorn will not start: the data folder {0} can be written by other users (mode 0777), so what is in it may "
       "not be yours: look through it, then make it yours alone with chmod go-rwx {0}\n"},
      {"another user's record in the user's own folder", true,
       [&](const fs::path& data) { nobodys(data / "bin/llama-server.pid"); },
       "Pelorn will not start: {0}/bin/llama-server.pid belongs to another user, nobody (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("[ SKIPPED  ] %s: needs root to make it another user's\n", c.label);
      continue;
    }
    test::TempDir dir;
    const auto data = dir / "data" / "pelorn";
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    // A process of the user's, recorded as an engine whose Pelorn has ended.
    const pid_t gone = sleeping();
    ASSERT_GT(gone, 0);
    auto owner = platform::process_identity(gone);
    ::kill(gone, SIGKILL);
    ::waitpid(gone, nullptr, 0);
    const pid_t victim = sleeping();
    ASSERT_GT(victim, 0);
    auto victim_id = platform::process_identity(victim);
    ASSERT_TRUE(owner && victim_id);
    const auto record = local_ai::engine_record_path(data);
    ASSERT_TRUE(platform::write_process_record(record, {*victim_id, *owner}));
    const std::string recorded = read_file(record);
    c.set_up(data);

    const Outcome out = run_pelorn(for_folder(dir, data));
    EXPECT_EQ(out.exit_code, 101) << out.stderr_text;
    EXPECT_NE(out.stderr_text.find(fmt::format(fmt::runtime(c.says), data.string())), std::string::npos)
        << out.stderr_text;
    EXPECT_EQ(out.stderr_text.find(">>> [INIT]"), std::string::npos) << out.stderr_text;
    EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), 0) << "the user's process was ended on the record's word";
    EXPECT_EQ(read_file(record), recorded);
    EXPECT_FALSE(fs::exists(data / "pelorn.db"));
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
  }
}

// Another user's folder that the user cannot even open is refused naming its owner, as one they can
// open is, not with the system's "Permission denied".
TEST(Startup, AnotherUsersFolderThatTheUserCannotOpenIsRefusedNamingItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start Pelorn as another user";
  namespace fs = std::filesystem;
  test::TempDir dir;
  const auto data = dir / "data" / "pelorn";
  fs::create_directories(data);
  for (const auto& folder : {dir.path(), dir / "data"}) ::chmod(folder.c_str(), 0755);
  ::chmod(data.c_str(), 0700);
  const Outcome out = run_pelorn(for_folder(dir, data), "setpriv --reuid=65534 --regid=65534 --clear-groups");
  EXPECT_EQ(out.exit_code, 101) << out.stderr_text;
  EXPECT_EQ(out.stderr_text, fmt::format("Pelorn will not start: the data folder {} belongs to another user, root (uid "
                                         "0): Pelorn keeps its data only in a folder of your own (XDG_DATA_HOME says "
                                         "where)\n",
                                         data.string()));
}

// An exFAT disk on a loop device, mounted as the fixture script mounts it, for as long as the object
// lives; or why it could not be.
class ExfatDisk {
 public:
  ExfatDisk(const std::filesystem::path& dir, const std::string& options) : dir_(dir) {
    FILE* pipe = popen(fmt::format("'{}' mount '{}' '{}' 2>&1", kScript, dir.string(), options).c_str(), "r");
    if (!pipe) return;
    std::array<char, 512> buf{};
    while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) said_.append(buf.data(), n);
    const int status = pclose(pipe);
    mounted_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    skipped_ = WIFEXITED(status) && WEXITSTATUS(status) == 77;
  }
  ~ExfatDisk() {
    const int ignored = std::system(fmt::format("'{}' unmount '{}'", kScript, dir_.string()).c_str());
    (void)ignored;
  }
  ExfatDisk(const ExfatDisk&) = delete;
  ExfatDisk& operator=(const ExfatDisk&) = delete;

  bool mounted() const { return mounted_; }
  bool skipped() const { return skipped_; }
  const std::string& said() const { return said_; }
  std::filesystem::path path() const { return dir_ / "disk"; }

 private:
  static constexpr const char* kScript = PELORN_SOURCE_DIR "/tests/fixtures/exfat-disk.sh";
  std::filesystem::path dir_;
  std::string said_;
  bool mounted_ = false;
  bool skipped_ = false;
};

// A data folder on an exFAT disk mounted for everyone to write (umask=000): its file system keeps
// no modes, so a chmod succeeds there and changes nothing. The refusal names what can help, at the
// first start, which makes the folder there, and at every later one.
TEST(Startup, OnADiskThatKeepsNoModesTheRefusalNamesTheMountsOptions) {
  test::TempDir dir;
  ExfatDisk disk(dir.path(), fmt::format("uid={},gid={},umask=000", ::getuid(), ::getgid()));
  if (disk.skipped()) GTEST_SKIP() << disk.said();
  ASSERT_TRUE(disk.mounted()) << disk.said();
  const auto data = disk.path() / "pelorn";
  for (const char* start : {"the first start", "a later start"}) {
    SCOPED_TRACE(start);
    const Outcome out = run_pelorn(for_folder(dir, data));
    EXPECT_EQ(out.exit_code, 101) << out.stderr_text;
    EXPECT_EQ(out.stderr_text,
              fmt::format("Pelorn will not start: the data folder {} can be written by other users (mode 0777), so "
                          "what is in it may not be yours: look through it; a chmod cannot change its mode, which its "
                          "file system takes from how it is mounted, so mount it so that only you can write there (the "
                          "options umask or dmask for vfat and exFAT, file_mode and dir_mode for a CIFS share), or set "
                          "XDG_DATA_HOME to a folder on a file system that keeps modes\n",
                          data.string()));
    EXPECT_FALSE(std::filesystem::exists(data / "pelorn.db"));
  }
}

TEST(Startup, ASecondStartIsAnsweredWhileConnectionsThatSendNoRequestFloodTheRunningOne) {
  test::TempDir dir;
  const auto data = dir / "data" / "pelorn";
  auto claim = platform::claim_data_folder(data, "");
  ASSERT_TRUE(claim && std::holds_alternative<std::unique_ptr<platform::DataFolderLock>>(*claim));
  auto held = std::move(std::get<std::unique_ptr<platform::DataFolderLock>>(*claim));
  held->serve([](std::function<void()> work) { work(); }, [](const std::string&) { return true; });

  test::ConnectionFlood flood(data / "pelorn.sock", 300);
  const auto started = std::chrono::steady_clock::now();
  const Outcome out = run_pelorn(for_folder(dir, data));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("the second start ended after %lld ms, among %zu connections made\n",
              static_cast<long long>(took.count()), flood.made());
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find(": its window was asked to come to the front\n"), std::string::npos) << out.stderr_text;
  // Answered well within a start's patience (20 s), however many connections wait.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace pelorn
