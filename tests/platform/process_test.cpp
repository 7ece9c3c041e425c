#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace pelorn::platform {
namespace {

using namespace std::chrono_literals;

// A child of the test that is killed and reaped whatever the test did to it.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Still running (not exited, not a zombie).
  bool running() {
    if (reaped_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    reaped_ = true;
    status_ = status;
    return false;
  }
  // Waits for it and gives the signal that ended it (0 if it exited).
  int end_signal() {
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(ProcessIdentity, NamesTheRunningExecutableAndIsStable) {
  Child sleeper({"sleep", "30"});
  ASSERT_GT(sleeper.pid(), 0);
  // posix_spawnp returns before exec has necessarily finished.
  ASSERT_TRUE(eventually([&] {
    auto id = process_identity(sleeper.pid());
    return id && id->exe.ends_with("/sleep");
  }));
  auto a = process_identity(sleeper.pid());
  auto b = process_identity(sleeper.pid());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_GT(a->start_time, 0u);

  auto self = process_identity(::getpid());
  ASSERT_TRUE(self);
  EXPECT_NE(self->start_time, 0u);
}

// `sleep 30`, once it runs the sleep executable (posix_spawnp returns before exec has finished).
std::optional<ProcessIdentity> identity_once_sleeping(const Child& sleeper) {
  std::optional<ProcessIdentity> found;
  eventually([&] {
    auto id = process_identity(sleeper.pid());
    if (id && id->exe.ends_with("/sleep")) found = *id;
    return found.has_value();
  });
  return found;
}

class LeftoverProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(sleeper.pid(), 0);
    auto id = identity_once_sleeping(sleeper);
    ASSERT_TRUE(id);
    identity = *id;
  }
  test::TempDir dir;
  std::filesystem::path record = dir / "bin" / "server.pid";
  Child sleeper{{"sleep", "30"}};
  ProcessIdentity identity;
};

TEST(LeftoverProcessOwner, OnlyAProcessWhoseOwnerIsGoneIsEnded) {
  test::TempDir dir;
  const auto record = dir / "bin" / "server.pid";
  auto self = process_identity(::getpid());
  ASSERT_TRUE(self);
  // An owner that has ended: its pid and start time name no process now.
  std::optional<ProcessIdentity> gone;
  {
    Child owner({"sleep", "30"});
    gone = identity_once_sleeping(owner);
    ::kill(owner.pid(), SIGKILL);
    owner.end_signal();
  }
  ASSERT_TRUE(gone);
  ProcessIdentity reused = *self;  // the owner's pid now names another process
  reused.start_time += 1;
  const auto read_record = [&] {
    std::ifstream in(record);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  struct Case {
    const char* label;
    std::optional<ProcessIdentity> owner;  // none: a record as earlier versions wrote it
    bool recorded_as_the_engine_does;      // record_process, whose owner is this process
    LeftoverOutcome expect;
  } cases[] = {
      {"its owner still runs", std::nullopt, true, LeftoverOutcome::OwnerRunning},
      {"its owner has ended", gone, false, LeftoverOutcome::Ended},
      {"its owner's pid names another process", reused, false, LeftoverOutcome::Ended},
      {"no owner recorded (earlier versions)", std::nullopt, false, LeftoverOutcome::Ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Child server({"sleep", "30"});
    auto id = identity_once_sleeping(server);
    ASSERT_TRUE(id);
    if (c.recorded_as_the_engine_does)
      ASSERT_TRUE(record_process(record, server.pid()));
    else
      ASSERT_TRUE(write_process_record(record, {*id, c.owner}));
    const std::string written = read_record();

    EXPECT_EQ(end_leftover_process(record), c.expect);
    if (c.expect == LeftoverOutcome::OwnerRunning) {
      EXPECT_TRUE(server.running());
      // Its owner removes the record when it stops the process; until then the record stays.
      EXPECT_EQ(read_record(), written);
      std::filesystem::remove(record);
    } else {
      EXPECT_EQ(server.end_signal(), SIGTERM);
      EXPECT_FALSE(std::filesystem::exists(record));
    }
  }
}

TEST_F(LeftoverProcess, AnotherProcessBehindTheSamePidIsLeftAlone) {
  struct Case {
    const char* label;
    std::function<void(ProcessIdentity&)> change;
  } cases[] = {
      {"other start time", [](ProcessIdentity& id) { id.start_time += 1; }},
      {"other executable", [](ProcessIdentity& id) { id.exe = "/opt/llama/llama-server"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessIdentity recorded = identity;
    c.change(recorded);
    // Without an owner nothing else would keep it alive.
    ASSERT_TRUE(write_process_record(record, {recorded, std::nullopt}));
    EXPECT_EQ(end_leftover_process(record), LeftoverOutcome::Stale);
    EXPECT_TRUE(sleeper.running());
    EXPECT_FALSE(std::filesystem::exists(record));
  }
}

TEST_F(LeftoverProcess, MissingOrUnreadableRecordsAreHarmless) {
  EXPECT_EQ(end_leftover_process(record), LeftoverOutcome::NoRecord);

  const char* garbage[] = {"", "12\n", "abc\n1\n/bin/sleep\n", "-1\n5\n/bin/sleep\n", "1\n5\nrelative\n"};
  for (const char* text : garbage) {
    SCOPED_TRACE(text);
    std::filesystem::create_directories(record.parent_path());
    std::ofstream(record) << text;
    EXPECT_EQ(end_leftover_process(record), LeftoverOutcome::Stale);
    EXPECT_FALSE(std::filesystem::exists(record));
  }
  EXPECT_TRUE(sleeper.running());
}

// A record that names our sleeper, as a run that has gone would have left it, but that is no
// regular file of this user's: whoever wrote it, its word ends nothing.
TEST_F(LeftoverProcess, ARecordThatIsNoFileOfTheUsersOwnIsNotActedOn) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    bool needs_root;
    std::function<void(const fs::path& written)> place;  // puts something at `record`
  } cases[] = {
      {"a link to such a record", false, [&](const fs::path& written) { fs::create_symlink(written, record); }},
      {"another user's file", true,
       [&](const fs::path& written) {
         fs::copy_file(written, record);
         ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
       }},
  };
  const fs::path written = dir / "written.pid";
  ASSERT_TRUE(write_process_record(written, {identity, std::nullopt}));
  fs::create_directories(record.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("[ SKIPPED  ] %s: needs root to make it another user's\n", c.label);
      continue;
    }
    c.place(written);
    EXPECT_EQ(end_leftover_process(record, 200ms), LeftoverOutcome::NotOurs);
    EXPECT_TRUE(sleeper.running());
    EXPECT_TRUE(fs::is_symlink(record) || fs::exists(record)) << "it is left where it is";
    fs::remove(record);
  }
  // The same record as the user's own file: the sleeper is the leftover it names.
  fs::copy_file(written, record);
  EXPECT_EQ(end_leftover_process(record, 200ms), LeftoverOutcome::Ended);
}

TEST_F(LeftoverProcess, AProcessThatHasGoneIsNotLookedFor) {
  ASSERT_TRUE(record_process(record, sleeper.pid()));
  ::kill(sleeper.pid(), SIGKILL);
  sleeper.end_signal();  // reaped: the pid is free
  EXPECT_EQ(end_leftover_process(record), LeftoverOutcome::Stale);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(EndProcess, KillsAProcessThatIgnoresTerm) {
  // `exec` keeps the pid, so the recorded process is the sleep that ignores SIGTERM.
  Child stubborn({"sh", "-c", "trap '' TERM; exec sleep 30"});
  ASSERT_GT(stubborn.pid(), 0);
  ASSERT_TRUE(eventually([&] {
    auto id = process_identity(stubborn.pid());
    return id && id->exe.ends_with("/sleep");
  }));
  auto id = process_identity(stubborn.pid());
  ASSERT_TRUE(id);

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(end_process(*id, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(stubborn.end_signal(), SIGKILL);
}

}  // namespace
}  // namespace pelorn::platform
