#include "commands/shell.hpp"

#include <gtest/gtest.h>

#include "support/fake_app_handle.hpp"

#include <memory>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace pelorn::commands {
namespace {

constexpr const char* kRefused = "unsupported link: only http, https and mailto links can be opened";

struct LinkCase {
  const char* label;
  const char* url;
  bool opens;
};

const LinkCase kLinkCases[] = {
    {"https", "https://example.com/", true},
    {"http, upper-case scheme", "HTTP://Example.com/a", true},
    {"mixed-case https", "hTTpS://example.com", true},
    {"mailto with query", "mailto:someone@example.com?subject=a b&body=%22hi%22", true},
    {"MAILTO", "MAILTO:someone@example.com", true},
    {"shell metacharacters", R"(https://example.com/a?q="x"&y='z';$(touch /tmp/x)`id`|^%20%^&>out)", true},
    {"newline and space", "https://example.com/a b\nrm -rf ~", true},
    {"file", "file:///etc/passwd", false},
    {"javascript", "javascript:alert(1)", false},
    {"empty", "", false},
    {"relative path", "/index.html", false},
    {"no scheme", "example.com", false},
    {"leading space", " https://example.com", false},
    {"https without authority", "https:relative", false},
    {"https with empty host", "https:///etc/passwd", false},
    {"https with nothing after", "https://", false},
    {"other scheme", "ftp://example.com", false},
    {"data", "data:text/html,<script>alert(1)</script>", false},
    {"scheme only", ":https://example.com", false},
    {"scheme lookalike", "https-x://example.com", false},
};

TEST(OpenLink, HandsOnlyWebAndMailLinksUnchangedToTheLauncher) {
  for (const auto& c : kLinkCases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> launched;
    auto r = open_link(c.url, [&](const std::string& uri) -> Result<void> {
      launched.push_back(uri);
      return {};
    });
    if (c.opens) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(launched, std::vector<std::string>{c.url});
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), kRefused);
      EXPECT_TRUE(launched.empty());
    }
  }
}

TEST(OpenLink, TheLaunchersRefusalIsTheErrorText) {
  auto r = open_link("https://example.com", [](const std::string&) -> Result<void> {
    return fail("Failed to find default application for content type ‘x-scheme-handler/https’");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to find default application for content type ‘x-scheme-handler/https’");
}

TEST(LocalTerminal, TriesEachTerminalInOrderAndReportsOnlyTheLastFailure) {
  struct Case {
    const char* label;
    int succeeds_at;  // index of the program that starts; -1: none does
    size_t attempts;
  } cases[] = {
      {"the desktop's terminal starts", 0, 1},
      {"a later one starts", 2, 3},
      {"none starts", -1, terminal_programs().size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::vector<std::string>> tried;
    auto r = start_local_terminal([&](const std::vector<std::string>& argv) -> Result<void> {
      tried.push_back(argv);
      if (static_cast<int>(tried.size()) - 1 == c.succeeds_at) return {};
      return fail("cannot start " + argv[0]);
    });
    ASSERT_EQ(tried.size(), c.attempts);
    for (size_t i = 0; i < tried.size(); ++i) EXPECT_EQ(tried[i], std::vector<std::string>{terminal_programs()[i]});
    if (c.succeeds_at >= 0) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "cannot start " + terminal_programs().back());
    }
  }
  EXPECT_EQ(terminal_programs().front(), "x-terminal-emulator");
}

using RecordingHandle = test::FakeAppHandle;

// The commands as the page reaches them: through the table, with their registered keys.
class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = state::init_app_state(dir.path());
    ASSERT_TRUE(s) << s.error().text();
    state = std::move(s).value();
    register_shell_commands(table);
  }

  std::string call(std::string_view name, std::string_view args) {
    const bridge::Command* command = table.find(name);
    if (!command) return "not found";
    auto parsed = bridge::parse_json(args);
    if (!parsed) return "bad test json";
    std::string out = "no answer";
    command->run(bridge::CommandContext{*state, handle}, std::move(parsed).value(),
                 [&](bridge::Answer a) { out = (a.ok ? "ok:" : "err:") + a.body; });
    return out;
  }

  test::TempDir dir;
  std::unique_ptr<state::AppState> state;
  RecordingHandle handle;
  bridge::CommandTable table;
};

TEST_F(ShellCommands, AreSynchronousWithTheirKeys) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  } cases[] = {
      {"open_url", {"url"}},
      {"open_local_terminal", {}},
      {"get_platform_info", {}},
      {"exit_app", {}},
  };
  ASSERT_EQ(table.commands().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bridge::Command* command = table.find(c.name);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->mode, bridge::Mode::Sync);
    EXPECT_EQ(command->keys, c.keys);
  }
}

TEST_F(ShellCommands, PlatformInfoIsTheBuildTarget) {
#if defined(__x86_64__)
  EXPECT_EQ(call("get_platform_info", "{}"), R"(ok:{"os":"linux","arch":"x86_64"})");
#elif defined(__aarch64__)
  EXPECT_EQ(call("get_platform_info", "{}"), R"(ok:{"os":"linux","arch":"aarch64"})");
#endif
}

TEST_F(ShellCommands, ExitAppAsksForExitCodeZeroAndRepliesNull) {
  EXPECT_EQ(call("exit_app", "{}"), "ok:null");
  EXPECT_EQ(handle.exit_codes(), std::vector<int>{0});
}

TEST_F(ShellCommands, OpenUrlRefusesBeforeReachingTheSystem) {
  EXPECT_EQ(call("open_url", R"({"url":"file:///etc/passwd"})"), std::string("err:") + kRefused);
  EXPECT_EQ(call("open_url", R"json({"url":"javascript:alert(1)"})json"), std::string("err:") + kRefused);
  EXPECT_TRUE(call("open_url", "{}").starts_with("err:invalid args `url` for command `open_url`"));
  EXPECT_TRUE(call("open_url", R"({"url":5})").starts_with("err:invalid args `url` for command `open_url`"));
}

}  // namespace
}  // namespace pelorn::commands
