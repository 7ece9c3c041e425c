/*
 * Drives the bridge the way a page does, with a command name, argument text and a caller, and
 * checks the answer that comes back. The fixture registers small handlers in a CommandTable and
 * builds a Bridge over it with a fake window, an event hub and a temporary state directory. Each
 * call goes through on_call, which reaches a handler or a built-in plugin command and reports
 * through a callback; the helper call turns that into one string. Effects outside the answer are
 * read from the window, the hub and the arrivals counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "bridge/bridge.hpp"
#include "bridge/command_table.hpp"
#include "state/app_state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

namespace pelorn::bridge {
namespace {

using NullHandle = test::FakeAppHandle;

// Drops everything it is given without running the callbacks, so nothing posted to the main thread
// ever happens here. An answer that depended on one would not arrive.
class NullSink : public EventSink {
 public:
  void post_to_main(std::function<void()>) override {}
  void post_to_main_after(std::chrono::milliseconds, std::function<void()>) override {}
  void deliver(std::string, std::function<void()>) override {}
};

// A window that only remembers what it was asked to do.
class FakeWindow : public platform::WindowControl {
 public:
  // The same label as the default caller in call and the "label" arguments in the tests; the
  // permission test relies on "other" being different.
  std::string label() const override { return "main"; }
  void start_dragging() override { ++drags; }
  void start_resize_dragging(const std::string&) override {}
  void toggle_maximize() override { maximized = !maximized; }
  void maximize() override { maximized = true; }
  void unmaximize() override { maximized = false; }
  void minimize() override {}
  void unminimize() override {}
  void show() override {}
  void hide() override {}
  void close() override {}
  void set_focus() override {}
  void set_title(const std::string& t) override { title_ = t; }
  // One size serves as both inner and outer, as if the window had no frame.
  void set_size(platform::Size s) override { size = s; }
  void set_position(platform::Position) override {}
  void set_resizable(bool) override {}
  void set_decorations(bool) override {}
  void set_always_on_top(bool) override {}
  void set_fullscreen(bool) override {}
  void set_maximizable(bool) override {}
  void set_minimizable(bool) override {}
  void set_closable(bool) override {}
  std::string title() const override { return title_; }
  bool is_maximized() const override { return maximized; }
  bool is_minimized() const override { return false; }
  bool is_fullscreen() const override { return false; }
  bool is_focused() const override { return true; }
  bool is_visible() const override { return true; }
  bool is_resizable() const override { return true; }
  bool is_decorated() const override { return true; }
  bool is_maximizable() const override { return true; }
  bool is_minimizable() const override { return true; }
  bool is_closable() const override { return true; }
  bool is_always_on_top() const override { return false; }
  platform::Size inner_size() const override { return size; }
  platform::Size outer_size() const override { return size; }
  platform::Position inner_position() const override { return {}; }
  platform::Position outer_position() const override { return {}; }
  double scale_factor() const override { return 1.0; }
  std::string theme() const override { return "dark"; }

  // Public so that tests can tell whether a command really reached the window, beyond what its
  // answer says.
  int drags = 0;
  bool maximized = false;
  std::string title_ = "Pelorn";
  platform::Size size{1200, 800};
};

// Handlers of a small table that exercises every shape a handler can have.
Result<std::string> echo(CommandContext&, std::string text, std::optional<std::string> suffix) {
  // An absent suffix and a null one both arrive as an empty optional, so either way the text comes
  // back unchanged.
  return text + suffix.value_or("");
}
// The parameter type does the range check: 65536 is refused while decoding, and this body never
// sees it.
Result<void> refuse(CommandContext&, uint16_t port) { return fail("IO error: port " + std::to_string(port) + " in use"); }
void nothing(CommandContext&) {}
// Stands for a handler that fails outside its Result; the caller should get "internal error: "
// followed by the exception's text.
bool throws(CommandContext&) { throw std::runtime_error("broken invariant"); }
int sum(CommandContext&, uint32_t a, uint32_t b) { return static_cast<int>(a + b); }
// The text is taken by value so that it lives in the coroutine's frame; the context is a reference
// and has to outlive the task.
asio::awaitable<Result<std::string>> later(CommandContext&, std::string text) { co_return "later:" + text; }
asio::awaitable<Result<void>> later_fail(CommandContext&) { co_return fail(std::string("session not found: x")); }
// Returns raw bytes, which are answered packed and not as a JSON array: [255,1,0] becomes 0, 1,
// 255, shown as "AAH/".
std::vector<uint8_t> reversed(CommandContext&, std::vector<uint8_t> data) { return {data.rbegin(), data.rend()}; }
// Calls of "noted" so far, counted as they come in; the handler answers the count before its own.
std::atomic<int> arrivals{0};
// The count comes from the noting function given at registration and not from the page, so only
// "text" has a key there.
asio::awaitable<Result<std::string>> noted(CommandContext&, int before, std::string text) {
  co_return std::to_string(before) + ":" + text;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = state::init_app_state(dir.path());
    // A fatal failure in SetUp skips the test body, which would otherwise use a null bridge.
    ASSERT_TRUE(s) << s.error().text();
    state = std::move(s).value();
    // The keys follow the handler's parameters in order, leaving out the context. They are the
    // names the page sends and the ones errors quote, and may differ from the C++ name, as
    // "localPort" does from port.
    table.add(sync_command("echo", &echo, "text", "suffix"));
    table.add(sync_command("refuse", &refuse, "localPort"));
    table.add(sync_command("nothing", &nothing));
    table.add(sync_command("throws", &throws));
    table.add(sync_command("sum", &sum, "a", "b"));
    table.add(async_command("later", &later, "text"));
    table.add(async_command("later_fail", &later_fail));
    table.add(sync_command("reversed", &reversed, "data"));
    // The post-increment hands over the count before this call, so the first call after a reset
    // gets 0.
    table.add(async_command_noting("noted", [](CommandContext&) { return arrivals++; }, &noted, "text"));
    bridge = std::make_unique<Bridge>(table, CommandContext{*state, handle}, events, window);
  }

  // Calls like the page would and waits for the answer ("ok:" + JSON or "err:" + text).
  std::string call(std::string_view name, std::string_view args, Caller caller = {true, "main"}) {
    // Shared because the callback is copyable and may outlive this function: after a timeout a
    // late answer must still find a promise to set.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    bridge->on_call(name, args, caller, [promise](Answer a) {
      // A reply of bytes shown as their base64, so a table can spell it.
      promise->set_value(a.packed ? "packed:" + pack_bytes(a.data) : (a.ok ? "ok:" : "err:") + a.body);
    });
    // Turns a lost answer into an ordinary mismatch, so the test run does not hang.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "no answer";
    return future.get();
  }

  test::TempDir dir;
  std::unique_ptr<state::AppState> state;
  NullHandle handle;
  NullSink sink;
  EventHub events{sink};
  FakeWindow window;
  CommandTable table;
  std::unique_ptr<Bridge> bridge;
};

// Unknown keys are ignored, and arguments are decoded in order, so sum with two bad values
// complains about a alone. Text that is not JSON reads as missing arguments and gives no parse
// error. Command names must match exactly, including case and trailing spaces.
TEST_F(Dispatch, AnswersAsTheHandlerDecides) {
  struct Case {
    const char* name;
    const char* args;
    const char* expect;
  } cases[] = {
      {"echo", R"({"text":"a","suffix":"b"})", R"(ok:"ab")"},
      {"echo", R"({"text":"a","state":5,"app":"x","appState":[]})", R"(ok:"a")"},
      {"echo", R"({"text":"a","suffix":null})", R"(ok:"a")"},
      {"nothing", R"({"anything":1})", "ok:null"},
      {"nothing", "[]", "ok:null"},
      {"sum", R"({"a":1,"b":2})", "ok:3"},
      {"refuse", R"({"localPort":8080})", "err:IO error: port 8080 in use"},
      {"refuse", R"({"localPort":65536})",
       "err:invalid args `localPort` for command `refuse`: invalid value: integer `65536`, expected u16"},
      {"sum", R"({"a":-1,"b":"x"})", "err:invalid args `a` for command `sum`: invalid value: integer `-1`, expected u32"},
      {"sum", R"("not an object")", "err:invalid args `a` for command `sum`: command sum missing required key a"},
      {"sum", "not json", "err:invalid args `a` for command `sum`: command sum missing required key a"},
      {"throws", "{}", "err:internal error: broken invariant"},
      {"later", R"({"text":"x"})", R"(ok:"later:x")"},
      {"later", R"({})", "err:invalid args `text` for command `later`: command later missing required key text"},
      {"later_fail", "{}", "err:session not found: x"},
      // Bytes in as an array of numbers, out packed as base64.
      {"reversed", R"({"data":[255,1,0]})", "packed:AAH/"},
      {"reversed", R"({"data":[]})", "packed:"},
      {"reversed", R"({"data":[1,2,256]})",
       "err:invalid args `data` for command `reversed`: invalid value: integer `256`, expected u8"},
      {"Echo", "{}", "err:Command Echo not found"},
      {"echo ", "{}", "err:Command echo  not found"},
      {"ech", "{}", "err:Command ech not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.expect) << c.name << " " << c.args;
}

TEST_F(Dispatch, ANotingCommandNotesAsTheCallComesIn) {
  // The counter is a global and is not renewed with the fixture, so it has to be reset for the
  // counts below to hold.
  arrivals = 0;
  // Uses its own promise because call would wait for the answer, and the counter has to be read
  // before that.
  auto answered = std::make_shared<std::promise<Answer>>();
  auto answer = answered->get_future();
  bridge->on_call("noted", R"({"text":"a"})", {true, "main"},
                  [answered](Answer a) { answered->set_value(std::move(a)); });
  // Noted before the call was handed on, not once its task ran.
  EXPECT_EQ(arrivals, 1);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The body is JSON, so the quotes belong to it; the 0 is the count noted before this call.
  EXPECT_EQ(answer.get().body, R"("0:a")");
  EXPECT_EQ(call("noted", R"({"text":"b"})"), R"(ok:"1:b")");
  EXPECT_EQ(call("noted", "{}"), "err:invalid args `text` for command `noted`: command noted missing required key text");
}

// A plugin command that is not permitted and one whose plugin is unknown get the same refusal,
// unlike ordinary commands, which are reported as not found.
TEST_F(Dispatch, BuiltinCommandsAreCheckedAgainstThePermissions) {
  EXPECT_EQ(call("plugin:window|set_min_size", "{}"), "err:Command plugin:window|set_min_size not allowed by ACL");
  EXPECT_EQ(call("plugin:window|create", "{}"), "err:Command plugin:window|create not allowed by ACL");
  EXPECT_EQ(call("plugin:nothing|here", "{}"), "err:Command plugin:nothing|here not allowed by ACL");
  EXPECT_EQ(call("plugin:window|start_dragging", R"({"label":"main"})"), "ok:null");
  // The baseline for the last check of this test: after the refused calls the count must still be
  // 1.
  EXPECT_EQ(window.drags, 1);
  EXPECT_EQ(call("plugin:window|toggle_maximize", R"({"label":"main"})"), "ok:null");
  EXPECT_TRUE(window.maximized);
  EXPECT_EQ(call("plugin:window|is_enabled", R"({"label":"main"})"), "ok:true");
  EXPECT_EQ(call("plugin:window|inner_size", R"({"label":"main"})"), R"(ok:{"width":1200,"height":800})");
  // Pins the reported version, so this expectation has to change along with it.
  EXPECT_EQ(call("plugin:app|version", "{}"), R"(ok:"0.4.1")");
  // Another window, or a page not served from our assets, gets nothing.
  EXPECT_EQ(call("plugin:window|start_dragging", "{}", {true, "other"}),
            "err:Command plugin:window|start_dragging not allowed by ACL");
  EXPECT_EQ(call("plugin:event|listen", "{}", {false, "main"}), "err:Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(window.drags, 1);
}

TEST_F(Dispatch, ListenRegistersAndUnlistenRemoves) {
  const std::string id = call("plugin:event|listen", R"({"event":"menu://settings","target":{"kind":"Any"},"handler":3})");
  // Has to stop the test here, because the id is cut out of this answer below.
  ASSERT_TRUE(id.starts_with("ok:")) << id;
  EXPECT_TRUE(events.has_listeners("menu://settings"));
  // substr(3) removes "ok:", and the remaining JSON goes into the arguments unquoted, exactly as
  // the page would send the id back.
  EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"menu://settings","eventId":)" + id.substr(3) + "}"), "ok:null");
  EXPECT_FALSE(events.has_listeners("menu://settings"));
  // The space makes the name invalid. The error comes back without the prefix that argument errors
  // carry.
  EXPECT_EQ(call("plugin:event|listen", R"({"event":"bad name","handler":3})"), "err:invalid event name");
}

}  // namespace
}  // namespace pelorn::bridge
