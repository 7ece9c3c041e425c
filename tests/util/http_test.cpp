// The HTTP client's rules that need no peer: which requests cannot be made, how URLs show in error
// texts, which redirects may be followed.
#include "util/http.hpp"

#include <gtest/gtest.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "util/runtime.hpp"

namespace pelorn::util::http {
namespace {

HttpResult<Response> fetch_now(Request request) {
  std::promise<HttpResult<Response>> done;
  auto answer = done.get_future();
  asio::co_spawn(
      runtime().io(),
      [&]() -> asio::awaitable<void> { done.set_value(co_await fetch(std::move(request), 1024)); },
      asio::detached);
  return answer.get();
}

TEST(HttpBuilder, RequestsThatCannotBeMadeSendNothing) {
  struct Case {
    const char* label;
    std::string url;
    std::vector<Header> headers;
  };
  // The port is closed: were anything sent, the text would be a sending error instead.
  const std::string ok_url = "http://127.0.0.1:9/x";
  const Case cases[] = {
      {"relative URL", "/chat/completions", {}},
      {"empty URL", "", {}},
      {"no host", "http://:80/x", {}},
      {"space in URL", "http://127.0.0.1:9/a b", {}},
      {"port out of range", "http://127.0.0.1:70000/", {}},
      {"CR LF in a value", ok_url, {{"x-api-key", "sk\r\nX-Injected: 1"}}},
      {"LF in a value", ok_url, {{"Authorization", "Bearer a\nb"}}},
      {"NUL in a value", ok_url, {{"x-api-key", std::string("a\0b", 3)}}},
      {"DEL in a value", ok_url, {{"x-api-key", "a\x7f"}}},
      {"empty name", ok_url, {{"", "v"}}},
      {"space in a name", ok_url, {{"x api", "v"}}},
      {"colon in a name", ok_url, {{"x:y", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = fetch_now({.method = Method::Post, .url = c.url, .headers = c.headers});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), "builder error");
  }
  // A scheme this client does not speak is named with its URL, but never in an AI request's text.
  for (const auto& [url, shown] : {std::pair{"ftp://127.0.0.1/x", "ftp://127.0.0.1/x"},
                                   std::pair{"file:///etc/passwd", "file:///etc/passwd"},
                                   std::pair{"ftp://me:PASS@127.0.0.1/x", "ftp://127.0.0.1/x"}}) {
    auto answer = fetch_now({.url = url});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), std::string("builder error for url (") + shown + ")");
    auto ai = fetch_now({.method = Method::Post, .url = url, .redact_url = true});
    ASSERT_FALSE(ai.ok());
    EXPECT_EQ(ai.error().text(), "builder error");
  }
  // Tab and bytes above 0x7F are allowed in values.
  auto sent = fetch_now({.url = ok_url, .headers = {{"x-api-key", "a\tb\xC3\xA9"}}});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, ErrorKind::Send);
}

TEST(HttpStatusText, CodeAndStandardReason) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(299), "299");
}

TEST(HttpErrorText, UrlsShowOnlySchemeHostPortAndPath) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://example.com/v1beta/models/m:generateContent?key=SECRET",
       "https://example.com/v1beta/models/m:generateContent"},
      {"https://user:pass@example.com:8443/a?b=c#frag", "https://example.com:8443/a"},
      {"https://user:pass@example.com/a?b=c", "https://example.com/a"},
      {"https://cdn.example.com/m.gguf?X-Amz-Signature=SECRET&X-Amz-Credential=KEY", "https://cdn.example.com/m.gguf"},
      {"http://example.com/x.gguf#token=SECRET", "http://example.com/x.gguf"},
      {"http://user@example.com/x.gguf", "http://example.com/x.gguf"},
      {"HTTP://Example.com", "http://Example.com/"},
      {"not a url?key=SECRET", "not a url"},
      {"not a url#key=SECRET", "not a url"},
      {"http://user:pa ss@host/a b?token=SECRET", "http://host/a b"},
      {"user:pass@host name", "host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_for_errors(c.url), c.shown);
  }
  EXPECT_EQ((HttpError{ErrorKind::Send, "http://h/"}.text()), "error sending request for url (http://h/)");
  EXPECT_EQ((HttpError{ErrorKind::Redirect, "http://h/"}.text()), "error following redirect for url (http://h/)");
  EXPECT_EQ((HttpError{ErrorKind::Body, "http://h/"}.text()), "request or response body error");
  EXPECT_EQ(HttpError::decode().text(), "error decoding response body");
}

TEST(HttpRedirects, OnlyWebSchemesAndNeverDownToPlainHttp) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  const Case cases[] = {
      {"http://a/", "http://b/", true},
      {"http://a/", "https://b/", true},
      {"https://a/", "https://b/x", true},
      {"https://a/", "http://a/", false},
      {"https://a/", "HTTP://a/", false},
      {"http://a/", "ftp://a/", false},
      {"http://a/", "file:///etc/passwd", false},
      {"http://a/", "relative/path", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(redirect_allowed(c.from, c.to), c.allowed);
  }
}

}  // namespace
}  // namespace pelorn::util::http
