/*
 * Runs the start-up clean-up against real child processes: one recorded as the server of an owner
 * that has ended, and one that no record mentions. The outcome, the line on stderr and the child's
 * wait status together show whether a signal was sent. The children belong to this test process,
 * so it has to reap them itself.
 */
#include "app/cleanup.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "local_ai/paths.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace pelorn::app {
namespace {

// `sleep 30` and its identity once it runs the sleep executable.
std::pair<pid_t, platform::ProcessIdentity> sleeping() {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return {-1, {}};
  // Polls for up to about 3 seconds (300 tries, 10 ms apart) until the child shows the sleep
  // executable. On a timeout the identity stays empty, so callers check the identity's pid and not
  // the process id beside it.
  for (int i = 0; i < 300; ++i) {
    auto id = platform::process_identity(pid);
    if (id && id->exe.ends_with("/sleep")) return {pid, *id};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {pid, {}};
}

TEST(StartupCleanup, AnnouncesItselfAndEndsTheServerOfAPelornThatIsGone) {
  test::TempDir data;
  // The owner is killed and also reaped before the record is written; until it is reaped, its
  // process id would still exist as a zombie.
  auto [owner_pid, owner] = sleeping();
  ASSERT_GT(owner.pid, 0);
  ::kill(owner_pid, SIGKILL);
  ::waitpid(owner_pid, nullptr, 0);
  auto [pid, server] = sleeping();
  ASSERT_GT(server.pid, 0);
  // Recorded as the engine records its server, by a Pelorn that has ended since.
  ASSERT_TRUE(platform::write_process_record(local_ai::engine_record_path(data.path()), {server, owner}));

  ::testing::internal::CaptureStderr();
  auto outcome = end_leftover_inference_server(data.path());
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(outcome, platform::LeftoverOutcome::Ended);
  EXPECT_TRUE(err.starts_with(">>> [INIT] Cleaning up any leftover llama-server processes...\n")) << err;
  int status = 0;
  // Waits for the server to end and reads how: SIGTERM, not SIGKILL, must have ended it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(local_ai::engine_record_path(data.path())));

  // Nothing recorded: only the line, start-up goes on.
  ::testing::internal::CaptureStderr();
  // The first call removed the record, so a second one on the same folder finds nothing to end.
  EXPECT_EQ(end_leftover_inference_server(data.path()), platform::LeftoverOutcome::NoRecord);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), ">>> [INIT] Cleaning up any leftover llama-server processes...\n");
}

TEST(StartupCleanup, LeavesAnUnrecordedLlamaServerAlone) {
  test::TempDir data;
  std::ofstream(data / "model.gguf") << "GGUF";
  // Some other program's engine: the stand-in, named llama-server, that never listens.
  std::string program = PELORN_STAND_IN_ENGINE, model = (data / "model.gguf").string();
  char* argv[] = {program.data(), const_cast<char*>("--model"), model.data(), const_cast<char*>("--port"),
                  const_cast<char*>("15999"), const_cast<char*>("--n-gpu-layers"), const_cast<char*>("99"), nullptr};
  std::string mode = "STANDIN_MODE=never-listen";
  char* envp[] = {mode.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp), 0);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(end_leftover_inference_server(data.path()), platform::LeftoverOutcome::NoRecord);
  ::testing::internal::GetCapturedStderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a signal would have landed by now
  // With WNOHANG, 0 means the child is still running; one that had ended would give its pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the other program's engine was ended";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace pelorn::app
