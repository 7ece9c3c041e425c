// How a provider's reply becomes the answer or the failure, style by style and status by status.
#include "ai/reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelorn::ai {
namespace {

constexpr const char* kUrl = "http://127.0.0.1:1/v1/chat/completions";

TEST(ProviderReply, AnswerPathOrFailureTextPerStyleAndStatus) {
  using S = RequestStyle;
  struct Case {
    const char* label;
    RequestStyle style;
    long status;
    std::string body;
    std::string expect;  // the answer, or "fail: " and the error text
  };
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {"chat answer", S::ChatCompletions, 200, R"({"choices":[{"message":{"content":"ls -la"}}]})", "ls -la"},
      {"local answer", S::LocalEngine, 200, R"({"choices":[{"message":{"content":"pwd"}}]})", "pwd"},
      {"messages answer", S::Messages, 200, R"({"content":[{"text":"hi"},{"text":"no"}]})", "hi"},
      {"generate content answer", S::GenerateContent, 200,
       R"({"candidates":[{"content":{"parts":[{"text":"g"}]}}]})", "g"},
      {"generate answer", S::Generate, 200, R"({"response":"r","done":true})", "r"},
      {"empty choices", S::ChatCompletions, 200, R"({"choices":[]})", ""},
      {"choices not an array", S::ChatCompletions, 200, R"({"choices":{"0":{"message":{"content":"x"}}}})", ""},
      {"content not a string", S::ChatCompletions, 200, R"({"choices":[{"message":{"content":5}}]})", ""},
      {"no answer member", S::Messages, 200, R"({"id":"x"})", ""},
      {"reply not an object", S::Generate, 200, R"(["response"])", ""},
      {"last of repeated members", S::Generate, 200, R"({"response":"a","response":"b"})", "b"},
      {"integer beyond 64 bits", S::Generate, 200, R"({"id":123456789012345678901234567890,"response":"r"})", "r"},
      {"escapes", S::Generate, 200, R"({"response":"a\n\u00e9\ud83d\ude00"})", "a\n\xC3\xA9\xF0\x9F\x98\x80"},
      {"error.message on 200", S::ChatCompletions, 200, R"({"error":{"message":"quota exceeded"}})",
       "fail: quota exceeded"},
      {"error.message beside an answer", S::Messages, 200,
       R"({"content":[{"text":"hi"}],"error":{"message":"nope"}})", "fail: nope"},
      {"error as a string on 200", S::ChatCompletions, 200,
       R"({"error":"plain","choices":[{"message":{"content":"x"}}]})", "x"},
      {"error.message not a string", S::ChatCompletions, 200, R"({"error":{"message":7}})", ""},
      {"generate ignores error.message", S::Generate, 200, R"({"error":{"message":"m"}})", ""},
      {"generate ignores error", S::Generate, 200, R"({"error":"e"})", ""},
      {"HTML on 200", S::ChatCompletions, 200, "<html>gateway</html>", "fail: error decoding response body"},
      {"empty on 200", S::ChatCompletions, 200, "", "fail: error decoding response body"},
      {"trailing text on 200", S::Generate, 200, R"({"response":"r"} x)", "fail: error decoding response body"},
      {"invalid UTF-8 on 200", S::Generate, 200, "{\"response\":\"\xFF\"}", "fail: error decoding response body"},
      {"lone surrogate on 200", S::Generate, 200, R"({"response":"\ud800"})", "fail: error decoding response body"},
      {"nesting too deep", S::ChatCompletions, 200, nested, "fail: error decoding response body"},
      {"401 with error.message", S::ChatCompletions, 401, R"({"error":{"message":"bad key","type":"auth"}})",
       "fail: bad key"},
      {"404 with an error text", S::Generate, 404, R"({"error":"model 'x' not found"})",
       "fail: model 'x' not found"},
      {"429 with both", S::Messages, 429, R"({"error":{"message":"slow down"}})", "fail: slow down"},
      {"500 without a message", S::ChatCompletions, 500, R"({"detail":"x"})",
       std::string("fail: HTTP status 500 for url (") + kUrl + ")"},
      {"500 with an answer", S::ChatCompletions, 500, R"({"choices":[{"message":{"content":"x"}}]})",
       std::string("fail: HTTP status 500 for url (") + kUrl + ")"},
      {"502 HTML", S::Generate, 502, "<html>bad gateway</html>",
       std::string("fail: HTTP status 502 for url (") + kUrl + ")"},
      {"307 not followed", S::ChatCompletions, 307, "", std::string("fail: HTTP status 307 for url (") + kUrl + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = read_reply(c.style, c.status, c.body, kUrl);
    EXPECT_EQ(answer.ok() ? *answer : "fail: " + answer.error(), c.expect);
  }
}

}  // namespace
}  // namespace pelorn::ai
