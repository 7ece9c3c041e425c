// Children of ours: argument vectors without a shell, exit statuses, programs that cannot start,
// output read whole, the time limit, and the look-up of bare names.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "platform/process.hpp"
#include "support/env_override.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace pelorn::platform {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, RunsTheArgumentsAsTheyAreWithoutAShell) {
  // echo joins its arguments with single blanks, so the two blanks in the output can only come
  // from "a  b" arriving as one argument. A shell would also have expanded $HOME and the star and
  // run "true" as a command.
  auto ran = run_to_end({"/bin/echo", "a  b", "$HOME", "*", "; true"}, true, 5s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output, "a  b $HOME * ; true\n");
  EXPECT_TRUE(ran->status.success());
}

TEST(ChildProcess, ReportsHowItEnded) {
  struct Case {
    const char* script;
    ExitStatus status;
    const char* text;
  } cases[] = {
      {"exit 0", {false, 0}, "exit code 0"},
      {"exit 3", {false, 3}, "exit code 3"},
      {"kill -9 $$", {true, 9}, "signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // In the last script $$ is the shell's own pid, so the shell kills itself and the status is
    // {true, 9}: ended by a signal, number 9.
    auto ran = run_to_end({"/bin/sh", "-c", c.script}, false, 5s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, c.status);
    EXPECT_EQ(ran->status.text(), c.text);
  }
}

TEST(ChildProcess, AProgramThatCannotStartSaysWhy) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  // PATH holds just the temporary folder, so the bare name in the cases below cannot match a
  // program installed on the machine.
  test::EnvOverride path("PATH", dir.path().string());
  struct Case {
    std::string program;
    const char* error;
  } cases[] = {
      {(dir / "missing").string(), "No such file or directory (os error 2)"},
      {(dir / "folder").string(), "Permission denied (os error 13)"},
      {(dir / "not-executable").string(), "Permission denied (os error 13)"},
      {"no-such-program-here", "No such file or directory (os error 2)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // The failure has to come back from spawn itself, not later as an exit status of a child that
    // did start.
    auto spawned = spawn({c.program});
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), c.error);
  }
}

TEST(ChildProcess, LongOutputIsReadToItsEnd) {
  // Far beyond a pipe's buffer: a reader that waited for the exit first would stall here.
  auto ran = run_to_end({"/bin/sh", "-c", "head -c 3000000 /dev/zero"}, true, 10s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output.size(), 3000000u);
  EXPECT_TRUE(ran->status.success());
}

TEST(ChildProcess, AProgramPastItsTimeLimitIsKilled) {
  const auto started = std::chrono::steady_clock::now();
  auto ran = run_to_end({"/bin/sleep", "30"}, false, 200ms);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, (ExitStatus{true, SIGKILL}));
  // The sleep would last 30 s, so ending within 5 s shows that the 200 ms limit cut it short; the
  // wide margin is for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(FindProgram, BareNamesComeFromPath) {
  test::TempDir first, second;
  std::filesystem::create_directory(first / "tool");  // a folder of that name is no program
  std::ofstream(second / "tool") << "#!/bin/sh\n";
  // Without the execute permission this file would be passed over too, and neither PATH entry
  // would have a match.
  std::filesystem::permissions(second / "tool", std::filesystem::perms::owner_all);
  test::EnvOverride path("PATH", first.path().string() + ":" + second.path().string());

  EXPECT_EQ(find_program("tool"), second / "tool");
  EXPECT_EQ(find_program("missing"), std::nullopt);
  // A name with a slash in it comes back as given and is not looked for in PATH.
  EXPECT_EQ(find_program("./tool"), std::filesystem::path("./tool"));
  EXPECT_EQ(find_program(""), std::nullopt);
}

TEST(LoopbackListener, IsFoundAmongItsOwnersDescriptors) {
  util::UniqueFd fd(test::listen_loopback(0));
  ASSERT_TRUE(fd);
  // The port has to be read while the descriptor is open; it is still needed after the reset
  // below.
  const auto port = test::port_of(fd.get());

  // The child starts while the listener is open, so the false answer for its pid also requires
  // that it did not inherit the descriptor.
  auto other = spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(holds_loopback_listener(::getpid(), port));
  EXPECT_FALSE(holds_loopback_listener(other->pid(), port));
  fd.reset();
  // The same process and port now give false: what counts is the open descriptor, not that the
  // port was once used.
  EXPECT_FALSE(holds_loopback_listener(::getpid(), port));
}

}  // namespace
}  // namespace pelorn::platform
