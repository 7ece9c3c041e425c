// The search for a working llama-server, case by case: what it answers and the progress lines it
// leaves on standard error. Candidates are the stand-in engine and small scripts.
#include "local_ai/binary_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/env_override.hpp"
#include "support/temp_dir.hpp"

namespace pelorn::local_ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kGood = PELORN_STAND_IN_ENGINE;
const std::string kNotFound = "llama-server not found. Please install via: brew install llama.cpp";
const std::string kLooking = ">>> [BINARY_MANAGER] Looking for llama-server binary...\n";

class BinarySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir / "folder");
    fs::create_directory(dir / "empty-bin");
    fs::create_directory(dir / "failing-bin");
    script("failing", "exit 1");
    script("failing-bin/llama-server", "exit 1");
    script("hanging", "exec /bin/sleep 30");
    script("which-line", "printf '%s\\n' '" + kGood + "'");
    script("which-empty", "exit 0");
    script("which-fails", "exit 1");
  }
  std::string path(const char* name) const { return (dir / name).string(); }
  void script(const char* name, const std::string& body) {
    std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir / name, fs::perms::owner_all);
  }

  test::TempDir dir;
};

struct Outcome {
  std::string answer;  // the found text, or the error text
  std::string lines;   // what went to standard error
};

Outcome search(const SearchPlaces& places) {
  ::testing::internal::CaptureStderr();
  auto found = find_llama_server(places);
  Outcome out{found ? *found : found.error(), ::testing::internal::GetCapturedStderr()};
  return out;
}

TEST_F(BinarySearch, AnswersTheFirstCandidateThatWorks) {
  const std::string which_steps = ">>> [BINARY_MANAGER] Checking PATH for llama-server...\n";
  struct Case {
    const char* label;
    std::optional<std::string> variable;  // LLAMA_SERVER_PATH; nullopt: unset
    std::vector<std::string> fixed;
    std::string which;
    std::string path;  // PATH, for `which` and the direct call
    std::string answer;
    std::string lines;  // after the first line
  } cases[] = {
      {"the variable works", kGood, {}, path("which-fails"), path("empty-bin"), kGood,
       ">>> [BINARY_MANAGER] Checking LLAMA_SERVER_PATH: " + kGood + "\n" +
           ">>> [BINARY_MANAGER] ✓ Custom llama-server path works: " + kGood + "\n"},
      {"an empty variable does not exist", "", {kGood}, path("which-fails"), path("empty-bin"), kGood,
       ">>> [BINARY_MANAGER] Checking LLAMA_SERVER_PATH: \n"
       ">>> [BINARY_MANAGER] ✗ Custom path does not exist: \n"
       ">>> [BINARY_MANAGER] Found file at: " + kGood + "\n" +
           ">>> [BINARY_MANAGER] ✓ Found working llama-server at: " + kGood + "\n"},
      {"a missing variable path", path("missing"), {kGood}, path("which-fails"), path("empty-bin"), kGood,
       ">>> [BINARY_MANAGER] Checking LLAMA_SERVER_PATH: " + path("missing") + "\n" +
           ">>> [BINARY_MANAGER] ✗ Custom path does not exist: " + path("missing") + "\n" +
           ">>> [BINARY_MANAGER] Found file at: " + kGood + "\n" +
           ">>> [BINARY_MANAGER] ✓ Found working llama-server at: " + kGood + "\n"},
      {"the variable names a folder", path("folder"), {kGood}, path("which-fails"), path("empty-bin"), kGood,
       ">>> [BINARY_MANAGER] Checking LLAMA_SERVER_PATH: " + path("folder") + "\n" +
           ">>> [BINARY_MANAGER] ✗ Could not execute custom path\n" +
           ">>> [BINARY_MANAGER] Found file at: " + kGood + "\n" +
           ">>> [BINARY_MANAGER] ✓ Found working llama-server at: " + kGood + "\n"},
      {"the variable's --help exits 1", path("failing"), {kGood}, path("which-fails"), path("empty-bin"), kGood,
       ">>> [BINARY_MANAGER] Checking LLAMA_SERVER_PATH: " + path("failing") + "\n" +
           ">>> [BINARY_MANAGER] ✗ Custom path exists but --help failed\n" +
           ">>> [BINARY_MANAGER] Found file at: " + kGood + "\n" +
           ">>> [BINARY_MANAGER] ✓ Found working llama-server at: " + kGood + "\n"},
      {"a --help that never ends counts as failed", path("hanging"), {kGood}, path("which-fails"), path("empty-bin"),
       kGood,
       ">>> [BINARY_MANAGER] Checking LLAMA_SERVER_PATH: " + path("hanging") + "\n" +
           ">>> [BINARY_MANAGER] ✗ Custom path exists but --help failed\n" +
           ">>> [BINARY_MANAGER] Found file at: " + kGood + "\n" +
           ">>> [BINARY_MANAGER] ✓ Found working llama-server at: " + kGood + "\n"},
      {"fixed paths: missing silently, then a folder, a failing one, a working one", std::nullopt,
       {path("missing"), path("folder"), path("failing"), kGood}, path("which-fails"), path("empty-bin"), kGood,
       ">>> [BINARY_MANAGER] Found file at: " + path("folder") + "\n" +
           ">>> [BINARY_MANAGER] ✗ Could not execute: " + path("folder") + "\n" +
           ">>> [BINARY_MANAGER] Found file at: " + path("failing") + "\n" +
           ">>> [BINARY_MANAGER] ✗ File exists at " + path("failing") + " but --help failed\n" +
           ">>> [BINARY_MANAGER] Found file at: " + kGood + "\n" +
           ">>> [BINARY_MANAGER] ✓ Found working llama-server at: " + kGood + "\n"},
      {"which answers with a line end", std::nullopt, {}, path("which-line"), path("empty-bin"), kGood,
       which_steps + ">>> [BINARY_MANAGER] which found: " + kGood + "\n" +
           ">>> [BINARY_MANAGER] ✓ Found working llama-server via which: " + kGood + "\n"},
      {"which answers nothing: the direct call", std::nullopt, {}, path("which-empty"),
       fs::path(kGood).parent_path().string(), "llama-server",
       which_steps + ">>> [BINARY_MANAGER] which found: \n" +
           ">>> [BINARY_MANAGER] Trying to run 'llama-server' directly...\n" +
           ">>> [BINARY_MANAGER] ✓ Found working llama-server via direct call\n"},
      {"which cannot start; the direct call fails", std::nullopt, {}, path("missing"), path("failing-bin"), kNotFound,
       which_steps + ">>> [BINARY_MANAGER] ✗ which command not found (or failed)\n" +
           ">>> [BINARY_MANAGER] Trying to run 'llama-server' directly...\n" +
           ">>> [BINARY_MANAGER] ✗ Direct call to llama-server failed\n" +
           ">>> [BINARY_MANAGER] llama-server not found!\n" + std::string(kNotFoundBanner) + "\n"},
      {"nothing anywhere", std::nullopt, {path("missing")}, path("which-fails"), path("empty-bin"), kNotFound,
       which_steps + ">>> [BINARY_MANAGER] ✗ which command returned non-zero status\n" +
           ">>> [BINARY_MANAGER] Trying to run 'llama-server' directly...\n" +
           ">>> [BINARY_MANAGER] ✗ Could not execute llama-server directly\n" +
           ">>> [BINARY_MANAGER] llama-server not found!\n" + std::string(kNotFoundBanner) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::EnvOverride variable("LLAMA_SERVER_PATH", c.variable ? c.variable->c_str() : nullptr);
    test::EnvOverride search_path("PATH", c.path);
    const auto out = search(SearchPlaces{c.fixed, c.which, 5s});
    EXPECT_EQ(out.answer, c.answer);
    EXPECT_EQ(out.lines, kLooking + c.lines);
  }
}

TEST(NotFoundBanner, IsTheHelpTextOf811Bytes) {
  EXPECT_EQ(kNotFoundBanner.size(), 811u);
  EXPECT_TRUE(kNotFoundBanner.starts_with("\n\n╔═"));
  EXPECT_TRUE(kNotFoundBanner.ends_with("  $ llama-server --help      # Should show help text\n"));
}

TEST_F(BinarySearch, ABareNameExistsWhilePathFindsIt) {
  test::EnvOverride search_path("PATH", fs::path(kGood).parent_path().string());
  EXPECT_TRUE(binary_exists("llama-server"));
  EXPECT_TRUE(binary_exists(kGood));
  EXPECT_TRUE(binary_exists(path("folder")));
  EXPECT_FALSE(binary_exists(path("missing")));
  test::EnvOverride elsewhere("PATH", path("empty-bin"));
  EXPECT_FALSE(binary_exists("llama-server"));
}

}  // namespace
}  // namespace pelorn::local_ai
