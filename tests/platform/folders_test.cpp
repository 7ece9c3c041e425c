#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include "support/env_override.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace pelorn::platform {
namespace {

using test::EnvOverride;

struct DataDirCase {
  const char* label;
  const char* xdg_data_home;  // nullptr: unset
  const char* expect;
};

TEST(Folders, DataDirFollowsXdgThenHome) {
  EnvOverride home("HOME", "/home/tester");
  const DataDirCase cases[] = {
      {"XDG_DATA_HOME set", "/data/xdg", "/data/xdg/pelorn"},
      {"XDG_DATA_HOME unset", nullptr, "/home/tester/.local/share/pelorn"},
      {"XDG_DATA_HOME empty", "", "/home/tester/.local/share/pelorn"},
      {"relative XDG_DATA_HOME is invalid", "relative/dir", "/home/tester/.local/share/pelorn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EnvOverride xdg("XDG_DATA_HOME", c.xdg_data_home);
    const auto dir = data_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->string(), c.expect);
  }
}

TEST(Folders, HomeWithoutEnvironmentComesFromThePasswordDatabase) {
  EnvOverride home("HOME", nullptr);
  const auto dir = home_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->is_absolute()) << *dir;
}

}  // namespace
}  // namespace pelorn::platform
