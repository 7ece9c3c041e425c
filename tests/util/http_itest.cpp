// The HTTP client against the stand-in peer on 127.0.0.1: what goes on the wire, what comes back,
// redirects, time limits, size caps, TLS, proxies, and streamed bodies.
#include "util/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "support/env_override.hpp"
#include "support/http_standin.hpp"
#include "support/loopback.hpp"
#include "util/runtime.hpp"

namespace pelorn::util::http {
namespace {

using nlohmann::json;
using test::HttpStandIn;
using namespace std::chrono_literals;

constexpr std::size_t kCap = 1 << 20;

std::future<HttpResult<Response>> start_fetch(Request request, std::size_t max_body = kCap) {
  auto done = std::make_shared<std::promise<HttpResult<Response>>>();
  auto answer = done->get_future();
  asio::co_spawn(
      runtime().io(),
      [done, request = std::move(request), max_body]() mutable -> asio::awaitable<void> {
        done->set_value(co_await fetch(std::move(request), max_body));
      },
      asio::detached);
  return answer;
}

HttpResult<Response> fetch_now(Request request, std::size_t max_body = kCap) {
  return start_fetch(std::move(request), max_body).get();
}

std::string error_of(const HttpResult<Response>& r) { return r.ok() ? "ok " + std::to_string(r->head.status) : r.error().text(); }

// Collects a streamed body; can stop after a number of bytes or be cancelled from outside.
class Collect : public StreamSink {
 public:
  bool head(const ResponseHead& h) override {
    heads.push_back(h);
    return true;
  }
  bool chunk(std::string_view data) override {
    if (body.empty() && heads.empty()) chunk_before_head = true;
    body.append(data);
    return !(stop_after && body.size() >= *stop_after);
  }
  bool cancelled() override { return cancel.load(); }

  std::vector<ResponseHead> heads;
  std::string body;
  bool chunk_before_head = false;
  std::optional<std::size_t> stop_after;
  std::atomic<bool> cancel{false};
};

TEST(HttpClient, SendsTheRequestAsGivenAndReturnsTheAnswer) {
  HttpStandIn peer;
  peer.answer({{"status", 201}, {"headers", {{"X-Reply", "yes"}}}, {"body", "{\"a\":1}"}});
  const std::string body = R"({"max_tokens":64,"model":"m"})";
  auto answer = fetch_now({.method = Method::Post,
                           .url = peer.url("/v1/chat/completions"),
                           .headers = {{"Authorization", "Bearer "}, {"x-api-key", ""}, {"content-type", "application/json"}},
                           .body = body});
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->head.status, 201);
  EXPECT_EQ(answer->head.header("x-reply"), "yes");
  EXPECT_EQ(answer->head.content_length, 7u);
  EXPECT_EQ(answer->body, "{\"a\":1}");

  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["target"], "/v1/chat/completions");
  EXPECT_EQ(HttpStandIn::body_of(seen[0]), body);
  // curl's own Host, Accept and Content-Length, then ours in order (an empty value is still sent,
  // a trailing blank kept); no user agent, no Expect.
  std::vector<std::string> names;
  for (const auto& h : seen[0]["headers"]) names.push_back(h[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "Authorization", "x-api-key", "content-type",
                                             "Content-Length"}));
  EXPECT_EQ(HttpStandIn::header_of(seen[0], "authorization"), "Bearer ");
  EXPECT_EQ(HttpStandIn::header_of(seen[0], "x-api-key"), "");
}

TEST(HttpClient, AnswersOfEveryStatusAreAnswers) {
  HttpStandIn peer;
  for (int status : {404, 500}) {
    peer.answer({{"status", status}, {"body", "<html>oops</html>"}});
    auto answer = fetch_now({.url = peer.url("/x")});
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->head.status, status);
    EXPECT_EQ(answer->body, "<html>oops</html>");
  }
  peer.answer({{"status", 200}, {"chunked", true}, {"repeat", {{"text", "ab"}, {"count", 50000}}}});
  auto chunked = fetch_now({.url = peer.url("/x")});
  ASSERT_TRUE(chunked.ok());
  EXPECT_EQ(chunked->body.size(), 100000u);
  EXPECT_FALSE(chunked->head.content_length.has_value());
}

TEST(HttpClient, RedirectsFollowOnlyWhenAskedAndOnlyAsFarAsAllowed) {
  HttpStandIn peer;
  // Not followed: the 307 is the answer, and the key never travels to the redirect's host.
  peer.answer({{"status", 307}, {"headers", {{"Location", "http://127.0.0.1:9/elsewhere"}}}});
  auto kept = fetch_now({.method = Method::Post, .url = peer.url("/a"), .headers = {{"x-api-key", "k"}}});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->head.status, 307);
  EXPECT_EQ(kept->head.header("location"), "http://127.0.0.1:9/elsewhere");
  EXPECT_EQ(peer.requests().size(), 1u);

  // Followed, with relative and absolute locations; the answer is the final one's.
  peer.answer({{"status", 302}, {"headers", {{"Location", "/b"}}}});
  peer.answer({{"status", 301}, {"headers", {{"Location", peer.url("/c")}}}});
  peer.answer({{"status", 200}, {"headers", {{"X-Final", "1"}}}, {"body", "done"}});
  auto followed = fetch_now({.url = peer.url("/a"), .headers = {{"Range", "bytes=5-"}}, .redirects = RedirectPolicy::follow(5)});
  ASSERT_TRUE(followed.ok()) << followed.error().text();
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(followed->head.header("x-final"), "1");
  EXPECT_FALSE(followed->head.header("location").has_value());
  EXPECT_EQ(followed->body, "done");
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1]["path"], "/b");
  EXPECT_EQ(seen[2]["path"], "/c");
  EXPECT_EQ(HttpStandIn::header_of(seen[2], "range"), "bytes=5-");

  // Too many, and a scheme that is not http or https.
  for (int i = 0; i < 3; ++i) peer.answer({{"status", 302}, {"headers", {{"Location", "/again"}}}});
  EXPECT_EQ(error_of(fetch_now({.url = peer.url("/a"), .redirects = RedirectPolicy::follow(2)})),
            "error following redirect for url (" + peer.url("/again") + ")");
  peer.answer({{"status", 302}, {"headers", {{"Location", "ftp://127.0.0.1/file"}}}});
  EXPECT_EQ(error_of(fetch_now({.url = peer.url("/a"), .redirects = RedirectPolicy::follow(2)})),
            "error following redirect for url (ftp://127.0.0.1/file)");
  peer.requests();
}

TEST(HttpClient, FailuresReadAsTheirKind) {
  HttpStandIn peer;
  const auto closed = test::free_loopback_port();
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed);
  EXPECT_EQ(error_of(fetch_now({.url = closed_url + "/p?key=SECRET"})), "error sending request for url (" + closed_url + "/p)");
  EXPECT_EQ(error_of(fetch_now({.url = "http://user:pw@127.0.0.1:" + std::to_string(closed) + "/p?key=SECRET",
                                .redact_url = true})),
            "error sending request for url (" + closed_url + "/p)");

  // A peer that says nothing, and one that stops halfway through the body.
  peer.answer({{"stall_before_head", 3}, {"body", "late"}});
  auto silent = fetch_now({.url = peer.url("/s?key=SECRET"), .deadline = 300ms, .redact_url = true});
  EXPECT_EQ(error_of(silent), "error sending request for url (" + peer.url("/s") + ")");
  EXPECT_TRUE(!silent.ok() && silent.error().timed_out);
  peer.answer({{"stall_after", {10, 3}}, {"body", std::string(100, 'x')}});
  auto stalled = fetch_now({.url = peer.url("/s"), .deadline = 300ms});
  EXPECT_EQ(error_of(stalled), "request or response body error");
  EXPECT_TRUE(!stalled.ok() && stalled.error().timed_out);

  // The connection ends before the declared length, or without any answer.
  peer.answer({{"declared_length", 1000}, {"body", "short"}});
  EXPECT_EQ(error_of(fetch_now({.url = peer.url("/s")})), "request or response body error");
  peer.answer({{"close", true}});
  EXPECT_EQ(error_of(fetch_now({.url = peer.url("/s")})), "error sending request for url (" + peer.url("/s") + ")");

  // Bodies over the cap, declared or not.
  peer.answer({{"repeat", {{"text", "0123456789abcdef"}, {"count", (20 << 20) / 16}}}});
  EXPECT_EQ(error_of(fetch_now({.url = peer.url("/big")}, 16 << 20)), "request or response body error");
  peer.answer({{"chunked", true}, {"repeat", {{"text", "0123456789abcdef"}, {"count", (20 << 20) / 16}}}});
  EXPECT_EQ(error_of(fetch_now({.url = peer.url("/big")}, 16 << 20)), "request or response body error");
  peer.answer({{"repeat", {{"text", "x"}, {"count", 16 << 20}}}});
  auto at_cap = fetch_now({.url = peer.url("/big")}, 16 << 20);
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().text();
  EXPECT_EQ(at_cap->body.size(), std::size_t{16} << 20);
}

TEST(HttpClient, CertificatesAreAlwaysVerified) {
  HttpStandIn peer(HttpStandIn::Transport::SelfSignedTls);
  EXPECT_EQ(error_of(fetch_now({.url = peer.url("/v1")})), "error sending request for url (" + peer.url("/v1") + ")");
  EXPECT_TRUE(peer.requests().empty());
}

TEST(HttpClient, ManyRequestsWaitAtOnceWithoutHoldingThreads) {
  HttpStandIn peer;
  constexpr int kRequests = 24;  // far more than the blocking pool's threads
  peer.set_default({{"stall_before_head", 1.5}, {"body", "ok"}});
  std::vector<std::future<HttpResult<Response>>> pending;
  for (int i = 0; i < kRequests; ++i) pending.push_back(start_fetch({.url = peer.url("/slow")}));
  for (auto& p : pending) EXPECT_EQ(error_of(p.get()), "ok 200");
  // All of them reached the peer while the first was still waiting for its answer.
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kRequests));
  double first = seen[0]["time"], last = first;
  for (const auto& r : seen) {
    first = std::min(first, r["time"].get<double>());
    last = std::max(last, r["time"].get<double>());
  }
  EXPECT_LT(last - first, 1.5);
}

TEST(HttpClient, LoopbackNeverGoesThroughTheProxy) {
  HttpStandIn proxy;
  HttpStandIn target;
  proxy.set_default({{"status", 200}, {"body", "via proxy"}});
  target.set_default({{"status", 200}, {"body", "direct"}});
  test::EnvOverride http_proxy("http_proxy", proxy.url(""));
  test::EnvOverride https_proxy("https_proxy", proxy.url(""));
  test::EnvOverride no_proxy("no_proxy", "skip..invalid");
  test::EnvOverride no_proxy_upper("NO_PROXY", nullptr);

  // Other hosts go through it: plain requests in absolute form, TLS through CONNECT (refused here).
  auto far = fetch_now({.url = "http://far.invalid/x"});
  EXPECT_EQ(error_of(far), "ok 200");
  EXPECT_EQ(far->body, "via proxy");
  EXPECT_EQ(error_of(fetch_now({.url = "https://far.invalid/y?key=SECRET", .redact_url = true})),
            "error sending request for url (https://far.invalid/y)");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["target"], "http://far.invalid/x");
  EXPECT_EQ(seen[1]["method"], "CONNECT");
  EXPECT_EQ(seen[1]["target"], "far.invalid:443");

  // Loopback by address and by name goes direct; so does what no_proxy names.
  const std::string port = std::to_string(target.port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/"}) {
    SCOPED_TRACE(url);
    auto direct = fetch_now({.url = url});
    ASSERT_EQ(error_of(direct), "ok 200");
    EXPECT_EQ(direct->body, "direct");
  }
  // Nothing listens on these: refused directly, never handed to the proxy.
  EXPECT_EQ(error_of(fetch_now({.url = "http://127.1.2.3:" + port + "/"})),
            "error sending request for url (http://127.1.2.3:" + port + "/)");
  const std::string closed = std::to_string(test::free_loopback_port());
  EXPECT_EQ(error_of(fetch_now({.url = "http://[::1]:" + closed + "/"})),
            "error sending request for url (http://[::1]:" + closed + "/)");
  EXPECT_EQ(error_of(fetch_now({.url = "http://skip..invalid/"})), "error sending request for url (http://skip..invalid/)");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(HttpStream, BodyArrivesInPiecesAfterItsHead) {
  HttpStandIn peer;
  const std::string body(300000, 'z');
  peer.answer({{"status", 206}, {"headers", {{"Content-Range", "bytes 5-300004/300005"}}}, {"body", body}});
  Collect sink;
  auto end = stream({.url = peer.url("/model.gguf"), .headers = {{"User-Agent", "t"}, {"Range", "bytes=5-"}}}, sink);
  ASSERT_TRUE(end.ok()) << end.error().text();
  EXPECT_EQ(*end, StreamEnd::Complete);
  ASSERT_EQ(sink.heads.size(), 1u);
  EXPECT_EQ(sink.heads[0].status, 206);
  EXPECT_EQ(sink.heads[0].content_length, 300000u);
  EXPECT_EQ(sink.heads[0].header("content-range"), "bytes 5-300004/300005");
  EXPECT_FALSE(sink.chunk_before_head);
  EXPECT_EQ(sink.body, body);
  auto seen = peer.requests();
  EXPECT_EQ(HttpStandIn::header_of(seen[0], "range"), "bytes=5-");
  EXPECT_EQ(HttpStandIn::header_of(seen[0], "user-agent"), "t");

  // HEAD: the head alone, with the length the peer declares.
  peer.answer({{"body", body}});
  Collect head_only;
  ASSERT_TRUE(stream({.method = Method::Head, .url = peer.url("/model.gguf")}, head_only).ok());
  ASSERT_EQ(head_only.heads.size(), 1u);
  EXPECT_EQ(head_only.heads[0].content_length, 300000u);
  EXPECT_TRUE(head_only.body.empty());
  EXPECT_EQ(peer.requests()[0]["method"], "HEAD");

  // Redirects followed before the head of the final answer is handed over.
  peer.answer({{"status", 302}, {"headers", {{"Location", "/mirror"}}}, {"body", "moved"}});
  peer.answer({{"body", "file"}});
  Collect moved;
  ASSERT_TRUE(stream({.url = peer.url("/a"), .redirects = RedirectPolicy::follow(3)}, moved).ok());
  ASSERT_EQ(moved.heads.size(), 1u);
  EXPECT_EQ(moved.heads[0].status, 200);
  EXPECT_EQ(moved.body, "file");
}

TEST(HttpStream, TheSinkStopsOrCancelsTheTransfer) {
  HttpStandIn peer;
  peer.answer({{"repeat", {{"text", "0123456789"}, {"count", 1 << 20}}}});
  Collect enough;
  enough.stop_after = 100000;
  auto stopped = stream({.url = peer.url("/big")}, enough);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped, StreamEnd::Stopped);
  EXPECT_LT(enough.body.size(), std::size_t{10} << 20);

  // Cancelled while the peer sends nothing.
  peer.answer({{"stall_after", {10, 5}}, {"body", std::string(100, 'x')}});
  Collect waiting;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    waiting.cancel = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto cancelled = stream({.url = peer.url("/s")}, waiting);
  canceller.join();
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, StreamEnd::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  // A stall limit ends a transfer that stops moving, as a body error once the head is in.
  peer.answer({{"stall_after", {10, 5}}, {"body", std::string(100, 'x')}});
  Collect slow;
  auto gave_up = stream({.url = peer.url("/s"), .stall = StallLimit{1000, 1s}}, slow);
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error().text(), "request or response body error");
  EXPECT_TRUE(gave_up.error().timed_out);
}

}  // namespace
}  // namespace pelorn::util::http
