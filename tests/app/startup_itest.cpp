// The real executable's start-up and exit, as a user starts it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace pelorn {
namespace {

struct Outcome {
  int exit_code = -1;
  std::string stderr_text;
};

// Runs the binary with a fresh environment of our choosing (no display unless given one).
Outcome run_pelorn(const std::string& env_assignments) {
  const std::string command = "env -i PATH=/usr/bin:/bin " + env_assignments + " '" PELORN_EXECUTABLE "' 2>&1 >/dev/null";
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

}  // namespace
}  // namespace pelorn
