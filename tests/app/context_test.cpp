#include "app/context.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/env_override.hpp"

namespace pelorn::app {
namespace {

// A folder of web process extensions reaches into the page's process: only a window driven by
// WebDriver takes it from the environment, never one a person started.
TEST(ShellContext, WebProcessExtensionsOnlyUnderAutomation) {
  struct Case {
    bool automation;
    const char* folder;
    std::optional<std::string> taken;
  } cases[] = {
      {true, "/tmp/bench-extensions", "/tmp/bench-extensions"},
      {false, "/tmp/bench-extensions", std::nullopt},
      {true, "", std::nullopt},
      {true, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "automation " << c.automation << ", folder "
                                    << (c.folder ? c.folder : "(unset)"));
    test::EnvOverride env("PELORN_AUTOMATION_WEB_EXTENSIONS", c.folder);
    EXPECT_EQ(build_context(c.automation).automation_web_extensions, c.taken);
  }
}

}  // namespace
}  // namespace pelorn::app
