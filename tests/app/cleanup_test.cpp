#include "app/cleanup.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace pelorn::app {
namespace {

TEST(StartupCleanup, AnnouncesItselfAndEndsTheRecordedServer) {
  test::TempDir data;
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  // Record it once it runs the sleep executable, as the engine records its server.
  for (int i = 0; i < 300; ++i) {
    auto id = platform::process_identity(pid);
    if (id && id->exe.ends_with("/sleep")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(platform::record_process(inference_server_record_path(data.path()), pid));

  ::testing::internal::CaptureStderr();
  auto outcome = end_leftover_inference_server(data.path());
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(outcome, platform::LeftoverOutcome::Ended);
  EXPECT_TRUE(err.starts_with(">>> [INIT] Cleaning up any leftover llama-server processes...\n")) << err;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(inference_server_record_path(data.path())));

  // Nothing recorded: only the line, start-up goes on.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(end_leftover_inference_server(data.path()), platform::LeftoverOutcome::NoRecord);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), ">>> [INIT] Cleaning up any leftover llama-server processes...\n");
}

}  // namespace
}  // namespace pelorn::app
