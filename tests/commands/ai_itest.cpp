// The assistant's questions and the provider tests through the command table, against the stand-in
// provider: the prompts as sent, the answer events, and the failures that send no event.
#include "commands/ai.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "support/command_call.hpp"
#include "support/env_override.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_credential_store.hpp"
#include "support/http_standin.hpp"
#include "support/test_db.hpp"

namespace pelorn::commands {
namespace {

using nlohmann::json;
using test::HttpStandIn;

// Compared as a whole with the system message sent, so a change of one word or space in the prompt
// must be made here too.
constexpr const char* kExplainSystem =
    "You are a command-line expert. Explain what the given shell command does, step by step. Be concise and "
    "clear. Use the user's language.";

// The three values go in as they are: an empty shell gives "Shell=, CWD=", which one of the
// context cases below expects.
std::string nl2cmd_system(const std::string& os, const std::string& shell, const std::string& cwd) {
  return "You are a shell command expert. Convert the user's natural language description into a shell command.\n"
         "Context: OS=" + os + ", Shell=" + shell + ", CWD=" + cwd + "\n"
         "Rules:\n"
         "- Output ONLY the command, no explanation\n"
         "- If multiple commands are needed, join with && or ;\n"
         "- Use common, portable commands when possible";
}

// GoogleTest builds a new fixture for each test, so providers, events and recorded requests do not
// carry over from one test to the next.
class AiRequests : public ::testing::Test {
 protected:
  // Runs after the members are constructed and before the test body, so the fake is in place
  // before a command saves a key.
  void SetUp() override { test::install_fake_credential_store(); }

  // The arguments travel as JSON text, so the command's own argument parsing is part of what is
  // tested.
  bridge::Answer call(std::string_view command, const json& args) {
    return test::call_command({app_.state(), handle_}, command, args.dump());
  }
  // "ok " and the reply's JSON, or "fail " and the error text.
  std::string outcome(std::string_view command, const json& args) {
    auto a = call(command, args);
    return (a.ok ? "ok " : "fail ") + a.body;
  }
  // Members of `extra` replace those of the same name: {"providerType", "local"} changes the type
  // and keeps the rest, while a null apiKey takes the place of "sk-stored". The provider is the
  // default unless told otherwise, because explain and nl2cmd take no provider id and ask the
  // default one.
  std::string add(json extra = json::object()) {
    json in = {{"name", "p"}, {"providerType", "openai"}, {"model", "m-1"}, {"isDefault", true},
               {"apiKey", "sk-stored"}, {"apiBaseUrl", peer_.url("/v1")}};
    in.update(extra);
    auto a = call("ai_provider_add", {{"input", in}});
    EXPECT_TRUE(a.ok) << a.body;
    return json::parse(a.body)["id"];
  }
  // The messages of the one request the peer saw.
  json sent() {
    // A command that asked twice, or not at all, fails here. The check does not stop the test, so
    // an empty list has to give an empty value instead of reading seen[0].
    auto seen = peer_.requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? json() : json::parse(HttpStandIn::body_of(seen[0]));
  }

  test::TestAppState app_;
  test::FakeAppHandle handle_;
  HttpStandIn peer_;
};

TEST_F(AiRequests, ExplainKeepsTheAnswerAndNl2cmdTrimsIt) {
  add();
  peer_.answer({{"reply", "  ls -la\n"}});
  // The reply is a bare null; the answer's text comes through the event checked at the end.
  EXPECT_EQ(outcome("ai_explain_command", {{"command", "ls -la ```x```"}, {"requestId", "r-1"}}), "ok null");
  json body = sent();
  // Questions ask for 4096 tokens, the default of a provider saved without maxTokens; the provider
  // tests further down ask for 64.
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["messages"][0]["content"], kExplainSystem);
  // The backticks inside the command are not escaped, though the prompt fences the command with
  // the same three characters.
  EXPECT_EQ(body["messages"][1]["content"], "Explain this command:\n```\nls -la ```x```\n```");

  peer_.answer({{"reply", "  ls -la\n"}});
  EXPECT_EQ(outcome("ai_nl2cmd", {{"description", " list files "}, {"context", json::object()}, {"requestId", "r-2"}}),
            "ok null");
  body = sent();
  // An empty context object is accepted and each member takes its fallback.
  EXPECT_EQ(body["messages"][0]["content"], nl2cmd_system("Linux", "bash", "~"));
  EXPECT_EQ(body["messages"][1]["content"], " list files ");  // not trimmed

  // Both answers had the same blanks around them: explain keeps "  ls -la\n" and nl2cmd sends "ls
  // -la". The request id ends the event name, which is how the asker tells its own answer from
  // others. The payloads are compared as text, so member order counts.
  auto events = handle_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "ai://explain/r-1");
  EXPECT_EQ(events[0].second, R"({"done":true,"text":"  ls -la\n"})");
  EXPECT_EQ(events[1].first, "ai://nl2cmd/r-2");
  EXPECT_EQ(events[1].second, R"({"command":"ls -la","done":true})");
}

// A member that is null or absent falls back on its own, without touching the others. An empty
// string is a value and stays, and an unknown member such as "other" is ignored.
TEST_F(AiRequests, ContextMembersFallBackOneByOne) {
  add();
  struct Case {
    json context;
    std::string system;
  };
  const Case cases[] = {
      {{{"os", nullptr}, {"shell", nullptr}, {"cwd", nullptr}}, nl2cmd_system("Linux", "bash", "~")},
      {{{"shell", "zsh"}}, nl2cmd_system("Linux", "zsh", "~")},
      {{{"os", "macOS"}, {"shell", ""}, {"cwd", "/srv"}, {"other", 1}}, nl2cmd_system("macOS", "", "/srv")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context.dump());
    peer_.answer({{"reply", "pwd"}});
    EXPECT_EQ(outcome("ai_nl2cmd", {{"description", "d"}, {"context", c.context}, {"requestId", "x"}}), "ok null");
    EXPECT_EQ(sent()["messages"][0]["content"], c.system);
  }
  // The fallbacks are for members only: leaving out the context object itself is an argument
  // error.
  EXPECT_EQ(outcome("ai_nl2cmd", {{"description", "d"}, {"requestId", "x"}}),
            "fail invalid args `context` for command `ai_nl2cmd`: command ai_nl2cmd missing required key context");
}

TEST_F(AiRequests, FailuresRejectAndSendNoEvent) {
  // No provider has been added yet, so there is no default to ask.
  EXPECT_EQ(outcome("ai_explain_command", {{"command", "ls"}, {"requestId", "a"}}),
            "fail no default AI provider configured");
  const std::string id = add({{"providerType", "local"}});
  EXPECT_EQ(outcome("ai_nl2cmd", {{"description", "d"}, {"context", json::object()}, {"requestId", "b"}}),
            "fail Local AI engine is not running. Start it first.");
  // Turns the local provider into one that asks the peer. No apiKey is sent, so the stored key has
  // to survive the update; the authorization header below shows that it did. The answer is not
  // checked here, but a failed update would show in the next question.
  call("ai_provider_update", {{"id", id}, {"input", {{"name", "p"}, {"providerType", "openai"}, {"model", "m"},
                                                     {"isDefault", true}, {"apiBaseUrl", peer_.url("/v1")}}}});
  peer_.answer({{"status", 401}, {"json", {{"error", {{"message", "Incorrect API key provided"}}}}}});
  // The provider's own error message is passed on in place of the HTTP status. Compare the 500
  // answer in the provider tests, whose body has no error message and which is reported by status
  // and URL.
  EXPECT_EQ(outcome("ai_explain_command", {{"command", "ls"}, {"requestId", "c"}}),
            "fail Incorrect API key provided");
  EXPECT_EQ(HttpStandIn::header_of(peer_.requests()[0], "authorization"), "Bearer sk-stored");
  EXPECT_TRUE(handle_.events().empty());

  // An answer with no text still arrives; a request id the bridge refuses loses it quietly.
  peer_.answer({{"json", json::object()}});
  // The body is {}, with no choices at all, which counts as an empty answer and not as a failure.
  EXPECT_EQ(outcome("ai_explain_command", {{"command", "ls"}, {"requestId", "d"}}), "ok null");
  peer_.answer({{"reply", "x"}});
  // The dot is what makes the event name invalid. The question itself succeeded, so the command
  // still answers null.
  EXPECT_EQ(outcome("ai_explain_command", {{"command", "ls"}, {"requestId", "bad.id"}}), "ok null");
  auto events = handle_.events();
  // The one event is that of request "d": the three failures and "bad.id" left none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, R"({"done":true,"text":""})");
}

TEST_F(AiRequests, ProviderTestsAskBrieflyAndPassAnyAnswer) {
  // Not the default, as the test command picks its provider by id.
  const std::string id = add({{"providerType", "claude"}, {"isDefault", false}});
  peer_.answer({{"reply", "Sure! OK."}});
  // The prompt asks for exactly "OK", but the reply is not compared with it: whatever text comes
  // back is the result, here as a quoted JSON string.
  EXPECT_EQ(outcome("ai_provider_test", {{"id", id}}), R"(ok "Sure! OK.")");
  auto seen = peer_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/v1/messages");
  EXPECT_EQ(HttpStandIn::header_of(seen[0], "x-api-key"), "sk-stored");
  // This type has its system prompt beside the messages, not as the first of them. The text is
  // compared byte for byte, so member order matters.
  EXPECT_EQ(HttpStandIn::body_of(seen[0]),
            R"({"max_tokens":64,"messages":[{"content":"Test connection","role":"user"}],"model":"m-1",)"
            R"("system":"Reply with exactly: OK"})");
  EXPECT_EQ(outcome("ai_provider_test", {{"id", "nope"}}), "fail SQLite error: Query returned no rows");

  // Unsaved values, as the settings form sends them.
  peer_.answer({{"status", 500}, {"json", {{"detail", "x"}}}});
  // The base has no path here, and the type adds its own, /api/generate. The system prompt and the
  // question are joined into one prompt with a blank line between them.
  EXPECT_EQ(outcome("ai_provider_test_direct", {{"providerType", "ollama"}, {"apiKey", ""},
                                                {"apiBaseUrl", peer_.url("")}, {"model", "llama3"}}),
            "fail HTTP status 500 for url (" + peer_.url("/api/generate") + ")");
  EXPECT_EQ(HttpStandIn::body_of(peer_.requests()[0]),
            R"({"model":"llama3","prompt":"Reply with exactly: OK\n\nTest connection","stream":false})");
  peer_.answer({{"json", {{"choices", json::array()}}}});
  EXPECT_EQ(outcome("ai_provider_test_direct",
                    {{"providerType", "deepseek"}, {"apiKey", "k"}, {"apiBaseUrl", peer_.url("")}, {"model", "m"}}),
            R"(ok "")");
  EXPECT_EQ(json::parse(HttpStandIn::body_of(peer_.requests()[0]))["max_tokens"], 64);
  // An empty base URL is used as given and no request can be built from it. Leaving the member out
  // is what selects the default base, as the last case of this file does.
  EXPECT_EQ(outcome("ai_provider_test_direct",
                    {{"providerType", "openai"}, {"apiKey", "k"}, {"apiBaseUrl", ""}, {"model", "m"}}),
            "fail builder error");
  // apiKey may be empty, as above, but it may not be missing.
  EXPECT_EQ(outcome("ai_provider_test_direct", {{"providerType", "openai"}, {"model", "m"}}),
            "fail invalid args `apiKey` for command `ai_provider_test_direct`: command ai_provider_test_direct "
            "missing required key apiKey");
}

// A provider saved with a key that a later start no longer finds (kept only in memory while no
// credential store could be reached) answers which key is gone and why, and nothing is asked of the
// provider; one saved without a key is still asked.
TEST_F(AiRequests, AProviderWhoseSavedKeyIsGoneAsksNothing) {
  // Saved with "sk-stored" and as the default, so both questions and the test by id meet the lost
  // key. The name is changed because the error text has to quote it.
  const std::string id = add({{"name", "Cloud"}});
  // The null apiKey replaces the fixture's key, so the row records no key and there is none to
  // miss. It is not the default, which leaves Cloud in that place for the two questions.
  const std::string keyless =
      add({{"name", "Open"}, {"isDefault", false}, {"apiKey", nullptr}, {"providerType", "ollama"},
           {"apiBaseUrl", peer_.url("")}});
  // The next start: no credential store, so the map holds nothing of the last run.
  test::install_fake_credential_store()->set_unavailable(true);
  const std::string gone =
      "fail The saved API key of Cloud is not available: no credential store (Secret Service) can be reached now. If "
      "it was saved while none could be reached, it was kept only until Pelorn quit: enter it again. If a Secret "
      "Service (GNOME Keyring, KWallet, KeePassXC) holds it, start or unlock that and restart Pelorn.";
  EXPECT_EQ(outcome("ai_explain_command", {{"command", "ls"}, {"requestId", "a"}}), gone);
  EXPECT_EQ(outcome("ai_nl2cmd", {{"description", "d"}, {"context", json::object()}, {"requestId", "b"}}), gone);
  EXPECT_EQ(outcome("ai_provider_test", {{"id", id}}), gone);
  // The error has to come before the request: asking without the key would show up here as a
  // request.
  EXPECT_TRUE(peer_.requests().empty());
  EXPECT_TRUE(handle_.events().empty());

  peer_.answer({{"reply", "OK"}});
  EXPECT_EQ(outcome("ai_provider_test", {{"id", keyless}}), R"(ok "OK")");
  EXPECT_EQ(peer_.requests().size(), 1u);
}

TEST_F(AiRequests, LocalIsTestedOnlyWhenStored) {
  // Refused by type, so the missing base URL does not matter.
  EXPECT_EQ(outcome("ai_provider_test_direct", {{"providerType", "local"}, {"apiKey", ""}, {"model", "m"}}),
            "fail Local AI provider doesn't require connection test");
  const std::string id = add({{"providerType", "local"}});
  EXPECT_EQ(outcome("ai_provider_test", {{"id", id}}), "fail Local AI engine is not running. Start it first.");
  EXPECT_TRUE(peer_.requests().empty());

  // The peer plays the engine: a process of its own that holds the port's listening socket.
  app_.state().local_ai().unguarded().pid = static_cast<std::uint32_t>(peer_.pid());
  // Set by hand in place of starting an engine. Until both are set, the same provider answers "not
  // running", as just checked.
  app_.state().local_ai().unguarded().port = peer_.port();
  peer_.answer({{"reply", "OK"}});
  EXPECT_EQ(outcome("ai_provider_test", {{"id", id}}), R"(ok "OK")");
  EXPECT_EQ(peer_.requests()[0]["path"], "/v1/chat/completions");

  // "Local" is no type name: tested in the chat completions style at the default base.
  HttpStandIn proxy;
  test::EnvOverride https_proxy("https_proxy", proxy.url(""));
  // Both spellings are cleared, since an entry in either could exempt the host from the proxy.
  test::EnvOverride no_proxy("no_proxy", nullptr);
  test::EnvOverride no_proxy_upper("NO_PROXY", nullptr);
  EXPECT_EQ(outcome("ai_provider_test_direct", {{"providerType", "Local"}, {"apiKey", ""}, {"model", "m"}}),
            "fail error sending request for url (https://api.openai.com/v1/chat/completions)");
  // An HTTPS client asks its proxy for a tunnel by host and port, so the target has no path. The
  // proxy was given no answer, hence the failed request above.
  EXPECT_EQ(proxy.requests()[0]["target"], "api.openai.com:443");
}

}  // namespace
}  // namespace pelorn::commands
