#pragma once
// The product's one HTTP client, on libcurl. Two ways to run a request:
//
//   fetch()   small requests whose whole answer fits in memory (AI chats). Awaited from a
//             coroutine; every such transfer runs on one curl multi handle served by a thread of
//             its own, so a request that waits minutes for a slow model holds no worker and no
//             blocking-pool thread.
//   stream()  transfers whose body goes to the caller piece by piece as it arrives (model
//             downloads, the update installer). Blocking: run it on the runtime's blocking pool.
//
// Both give every request a connection of its own (nothing is reused from an earlier call), speak
// only http and https, always verify TLS against the system's certificate store, take proxies from
// http_proxy / https_proxy / no_proxy as curl reads them but never send localhost, 127.0.0.0/8 or
// ::1 through a proxy, and report failures as an HttpError whose text the user sees
// (util/http_error.hpp).
//
//   http::Request req{.method = http::Method::Post, .url = url, .headers = {...}, .body = json};
//   auto answer = co_await http::fetch(std::move(req), 16 << 20);
//   if (!answer) co_return fail(answer.error().text());
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_error.hpp"
#include "util/result.hpp"

namespace pelorn::util::http {

// A peer that accepts no connection within this long is given up on.
inline constexpr std::chrono::seconds kConnectTimeout{30};

enum class Method { Get, Head, Post };

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// What a 3xx answer leads to. With `max_follow` 0 it is the answer itself (custom headers such as
// API keys would otherwise travel on to whatever host the redirect names). Otherwise up to that
// many redirects are followed, only to http and https URLs and never from https down to http.
struct RedirectPolicy {
  unsigned max_follow = 0;
  static RedirectPolicy none() { return {}; }
  static RedirectPolicy follow(unsigned max) { return {max}; }
};

// A transfer slower than `bytes_per_second` for a whole `period` is given up on (a stalled
// download), as a body error once the head has arrived.
struct StallLimit {
  std::uint64_t bytes_per_second = 1;
  std::chrono::seconds period{60};
};

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent in this order, after curl's own Host and Accept. A value with a control byte (below 0x20
  // other than tab, or 0x7F) is refused as a builder error: curl would pass CR and LF through.
  std::vector<Header> headers;
  std::string body;  // sent by Post, also when empty
  RedirectPolicy redirects;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  // The whole exchange, body included; none waits as long as the peer keeps the connection.
  std::optional<std::chrono::milliseconds> deadline;
  std::optional<StallLimit> stall;
  // For AI requests: a request that cannot be built fails with plain "builder error", without
  // its URL. (Every error text shows a URL without user-info, query and fragment.)
  bool redact_url = false;
};

struct ResponseHead {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in the order they arrived
  // The declared Content-Length, when the response declares one exactly (not chunked).
  std::optional<std::uint64_t> content_length;

  // The first header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

struct Response {
  ResponseHead head;
  std::string body;
};

template <class T>
using HttpResult = Result<T, HttpError>;

// Loads curl's global state. Idempotent; start-up calls it before any thread runs, and the first
// request calls it too.
void init();

// Sends `request` and collects the whole answer. A body longer than `max_body` bytes ends the
// transfer with a body error. Any status is an answer: the caller decides what a 404 means.
asio::awaitable<HttpResult<Response>> fetch(Request request, std::size_t max_body);

// Where a streamed body goes. Called on the thread that runs stream().
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // The final response's head, before any of its body (HEAD requests get only this). false stops
  // the transfer.
  virtual bool head(const ResponseHead& head) = 0;
  // The next piece of the body, as large as it arrived. false stops the transfer.
  virtual bool chunk(std::string_view data) = 0;
  // Asked several times a second, also while nothing arrives; true stops the transfer.
  virtual bool cancelled() { return false; }
};

enum class StreamEnd { Complete, Stopped };

// Runs `request` on the calling thread, handing the body to `sink`. Stopped: the sink asked to
// stop (or was cancelled); the transfer was dropped there and nothing of it is an error.
HttpResult<StreamEnd> stream(const Request& request, StreamSink& sink);

// The status code with its standard reason phrase, as messages show a status: "404 Not Found"
// (the code alone when it has none).
std::string status_text(long status);

// The URL as error texts and logs show it: scheme, host, port and path in curl's normal form,
// without user:password, query or fragment, any of which may hold a key or a signed token. Text
// that does not parse as a URL is shown without what follows a "?" or "#" and without anything up
// to an "@". Every text or log line that holds a URL takes it from here.
std::string url_for_errors(std::string_view url);

// Whether a redirect from `from` may go on to `to` (both absolute): http or https only, and never
// from https to http.
bool redirect_allowed(std::string_view from, std::string_view to);

}  // namespace pelorn::util::http
