#include "platform/linux/gl_probes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/env_override.hpp"

namespace pelorn::platform::linux_shell {
namespace {

using test::EnvOverride;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

struct Case {
  const char* label;
  const char* compositing_off;  // WEBKIT_DISABLE_COMPOSITING_MODE; nullptr: unset
  const char* user_dmabuf;      // WEBKIT_DISABLE_DMABUF_RENDERER the user set; nullptr: unset
  bool overridden;              // whether GDK_GL and the device file are set while in force
};

// The overrides apply only without compositing, keep what the user set, and leave the environment
// as it was once restored: programs the application starts later inherit it.
TEST(GlProbeOverrides, ApplyOnlyWithoutCompositingAndRestoreTheEnvironment) {
  const Case cases[] = {
      {"compositing on (unset)", nullptr, nullptr, false},
      {"compositing on (0)", "0", nullptr, false},
      {"compositing off", "1", nullptr, true},
      {"compositing off, the user's own renderer choice kept", "1", "0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EnvOverride compositing("WEBKIT_DISABLE_COMPOSITING_MODE", c.compositing_off);
    EnvOverride dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", c.user_dmabuf);
    EnvOverride gdk_gl("GDK_GL", nullptr);
    EnvOverride device("WEBKIT_WEB_RENDER_DEVICE_FILE", nullptr);

    auto overrides = GlProbeOverrides::when_not_compositing();
    EXPECT_EQ(env("GDK_GL").has_value(), c.overridden);
    EXPECT_EQ(env("WEBKIT_WEB_RENDER_DEVICE_FILE").has_value(), c.overridden);
    if (c.user_dmabuf)
      EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), c.user_dmabuf);
    else
      EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER").has_value(), c.overridden);

    overrides.restore();
    EXPECT_EQ(env("GDK_GL"), std::nullopt);
    EXPECT_EQ(env("WEBKIT_WEB_RENDER_DEVICE_FILE"), std::nullopt);
    EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"),
              c.user_dmabuf ? std::optional<std::string>(c.user_dmabuf) : std::nullopt);
  }
}

}  // namespace
}  // namespace pelorn::platform::linux_shell
