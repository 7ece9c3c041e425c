#include "util/http.hpp"

#include <curl/curl.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "util/log.hpp"

namespace pelorn::util::http {

namespace {

const log::Logger& logger() {
  static const auto l = log::get("pelorn::util::http");
  return l;
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlCleanup>;

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiCleanup>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// Hosts that never go through a proxy: the local engine and other loopback peers must keep working
// with a proxy configured, and curl sends them to http_proxy unless no_proxy names them.
constexpr std::string_view kLoopbackHosts = "localhost,127.0.0.0/8,::1";
// How long the multi thread sleeps when nothing happens; new transfers wake it at once.
constexpr int kIdlePollMs = 1000;
// How often a stream looks at its sink's cancel flag while nothing arrives.
constexpr int kStreamPollMs = 100;
// A streamed body arrives in pieces this large at most (curl's default is 16 KiB): a large
// download then costs a few thousand callbacks and file writes, not tens of thousands.
constexpr long kStreamBufferBytes = 512 * 1024;

// ---- URLs ---------------------------------------------------------------------------------------

UrlPtr parse_url(std::string_view text) {
  // Spaces and control bytes never belong in a URL; a NUL would even cut it short for curl.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return nullptr;
  UrlPtr url(curl_url());
  if (!url) return nullptr;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return nullptr;
  return url;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

bool is_web_scheme(const std::optional<std::string>& scheme) {
  return scheme && (*scheme == "http" || *scheme == "https");
}

// `location` resolved against the URL it was answered for.
std::optional<std::string> resolve(std::string_view base, std::string_view location) {
  auto url = parse_url(base);
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) return std::nullopt;
  return url_part(url.get(), CURLUPART_URL);
}

// ---- headers ------------------------------------------------------------------------------------

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header(const Header& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name)
    if (!is_token_char(c)) return false;
  for (unsigned char c : h.value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> declared_length(const ResponseHead& head) {
  if (head.header("transfer-encoding")) return std::nullopt;
  auto value = head.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

long parse_status(std::string_view status_line) {
  auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  long code = 0;
  const char* first = status_line.data() + space + 1;
  std::from_chars(first, status_line.data() + status_line.size(), code);
  return code;
}

// no_proxy as the environment gives it, with the loopback hosts added (setting curl's own list
// replaces the environment's, so both go in).
std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (list == "*") return list;  // curl reads "*" only as the whole list
  if (!list.empty()) list += ',';
  list += kLoopbackHosts;
  return list;
}

// ---- one transfer -------------------------------------------------------------------------------

// Resumes the coroutine waiting for a fetch.
struct Completion {
  virtual ~Completion() = default;
  virtual void complete() = 0;
};

template <class Handler>
struct CompletionFor final : Completion {
  explicit CompletionFor(Handler h) : handler(std::move(h)) {}
  void complete() override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, std::move(handler));
  }
  Handler handler;
};

// One request with its easy handle and what the callbacks collect. Callbacks run on the thread
// that drives the transfer; the owner reads the results only after the transfer has ended.
struct Transfer {
  explicit Transfer(Request r) : request(std::move(r)) {}

  Request request;
  EasyPtr easy;
  SlistPtr header_list;
  std::string no_proxy;
  StreamSink* sink = nullptr;  // streamed; otherwise the body is collected up to max_body
  std::size_t max_body = 0;

  ResponseHead pending;  // the response whose head is being read
  ResponseHead head;     // the final response's head
  bool head_complete = false;
  std::string body;
  bool too_large = false;
  bool stopped = false;
  std::optional<std::string> refused_redirect;  // as errors show it
  std::optional<std::string> last_redirect;     // likewise
  CURLcode code = CURLE_OK;
  std::unique_ptr<Completion> done;
};

bool end_of_head(Transfer& t) {
  const long status = t.pending.status;
  if (status >= 100 && status < 200) return true;  // an interim answer; the real one follows
  if (status >= 300 && status < 400 && t.request.redirects.max_follow > 0) {
    if (auto location = t.pending.header("location")) {
      char* current = nullptr;
      curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &current);
      const std::string from = current ? current : t.request.url;
      auto target = resolve(from, *location);
      const std::string shown = url_for_errors(target ? *target : std::string(*location));
      if (!target || !redirect_allowed(from, *target)) {
        t.refused_redirect = shown;
        return false;
      }
      // curl follows it, or ends with too many redirects.
      t.last_redirect = shown;
      return true;
    }
  }
  t.head = std::move(t.pending);
  t.pending = {};
  t.head.content_length = declared_length(t.head);
  t.head_complete = true;
  if (t.sink) {
    if (!t.sink->head(t.head)) {
      t.stopped = true;
      return false;
    }
  } else if (t.head.content_length && *t.head.content_length > t.max_body) {
    t.too_large = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t.pending = {};
    t.pending.status = parse_status(line);
    return len;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return end_of_head(t) ? len : 0;
  if ((line.front() == ' ' || line.front() == '\t') && !t.pending.headers.empty()) {
    // A folded line continues the header before it.
    auto& value = t.pending.headers.back().value;
    value += ' ';
    value += trim_ows(line);
    return len;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t.pending.headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (!t.head_complete) return len;
  if (t.sink) {
    if (!t.sink->chunk(std::string_view(data, len))) {
      t.stopped = true;
      return 0;
    }
    return len;
  }
  if (t.body.size() + len > t.max_body) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, len);
  return len;
}

HttpError builder_error() { return {ErrorKind::Builder, {}}; }

HttpResult<void> prepare(Transfer& t) {
  init();
  const Request& r = t.request;
  auto url = parse_url(r.url);
  if (!url) return fail(builder_error());
  // A URL this client does not speak is the URL's failure, and the text names it (an AI request's
  // says only "builder error", as every other request of its that cannot be built).
  if (!is_web_scheme(url_part(url.get(), CURLUPART_SCHEME)))
    return fail(r.redact_url ? builder_error() : HttpError{ErrorKind::Builder, url_for_errors(r.url)});
  for (const auto& h : r.headers)
    if (!valid_header(h)) return fail(builder_error());

  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
    return next != nullptr;
  };
  bool listed = true;
  for (const auto& h : r.headers) {
    // "Name:" alone would remove the header; "Name;" sends it with an empty value.
    listed = listed && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Large bodies would otherwise wait up to a second for a "100 Continue" few servers send.
  listed = listed && append("Expect:");
  t.header_list.reset(list);
  if (!listed) return fail(builder_error());

  t.easy.reset(curl_easy_init());
  if (!t.easy) return fail(builder_error());
  CURL* e = t.easy.get();
  t.no_proxy = no_proxy_list();
  bool set = true;
  auto opt = [&](CURLoption option, auto value) { set = set && curl_easy_setopt(e, option, value) == CURLE_OK; };
  opt(CURLOPT_URL, r.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_FORBID_REUSE, 1L);
  opt(CURLOPT_FRESH_CONNECT, 1L);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_NOPROXY, t.no_proxy.c_str());
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_HTTPHEADER, t.header_list.get());
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  if (r.deadline) opt(CURLOPT_TIMEOUT_MS, static_cast<long>(r.deadline->count()));
  if (r.stall) {
    opt(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(r.stall->bytes_per_second));
    opt(CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.stall->period.count()));
  }
  if (r.redirects.max_follow > 0) {
    opt(CURLOPT_FOLLOWLOCATION, 1L);
    opt(CURLOPT_MAXREDIRS, static_cast<long>(r.redirects.max_follow));
  }
  switch (r.method) {
    case Method::Get: opt(CURLOPT_HTTPGET, 1L); break;
    case Method::Head: opt(CURLOPT_NOBODY, 1L); break;
    case Method::Post:
      opt(CURLOPT_POST, 1L);
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      opt(CURLOPT_POSTFIELDS, r.body.c_str());
      break;
  }
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &t);
  if (!set) return fail(builder_error());
  return {};
}

std::string effective_url(const Transfer& t) {
  char* current = nullptr;
  curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &current);
  return url_for_errors(current ? current : t.request.url);
}

// What ended a transfer that did not complete, as the user reads it.
HttpError failure_of(const Transfer& t) {
  logger().debug("transfer failed: {}", curl_easy_strerror(t.code));
  if (t.refused_redirect) return {ErrorKind::Redirect, *t.refused_redirect};
  if (t.too_large) return {ErrorKind::Body, {}};
  switch (t.code) {
    case CURLE_TOO_MANY_REDIRECTS:
      return {ErrorKind::Redirect, t.last_redirect.value_or(effective_url(t))};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Only a redirect's target can get here: the request's own URL was checked before.
      return {ErrorKind::Redirect, t.last_redirect.value_or(effective_url(t))};
    default:
      break;
  }
  const bool timed_out = t.code == CURLE_OPERATION_TIMEDOUT;
  if (t.head_complete) return {ErrorKind::Body, {}, timed_out};
  return {ErrorKind::Send, effective_url(t), timed_out};
}

// ---- the thread that runs every fetch -----------------------------------------------------------

class MultiLoop {
 public:
  MultiLoop() : multi_(curl_multi_init()) {
    std::thread([this] { run(); }).detach();
  }

  void start(Transfer& t) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(&t);
    }
    curl_multi_wakeup(multi_.get());
  }

 private:
  void finish(Transfer& t, CURLcode code) {
    t.code = code;
    // The waiting coroutine may free the transfer as soon as it resumes: hand over last.
    auto done = std::move(t.done);
    done->complete();
  }

  [[noreturn]] void run() {
    for (;;) {
      std::vector<Transfer*> fresh;
      {
        std::lock_guard lock(mu_);
        fresh.swap(incoming_);
      }
      for (Transfer* t : fresh) {
        curl_easy_setopt(t->easy.get(), CURLOPT_PRIVATE, t);
        if (curl_multi_add_handle(multi_.get(), t->easy.get()) != CURLM_OK) finish(*t, CURLE_FAILED_INIT);
      }
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        Transfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
        curl_multi_remove_handle(multi_.get(), easy);
        finish(*t, code);
      }
      curl_multi_poll(multi_.get(), nullptr, 0, kIdlePollMs, nullptr);
    }
  }

  MultiPtr multi_;
  std::mutex mu_;
  std::vector<Transfer*> incoming_;
};

MultiLoop& multi_loop() {
  // Never destroyed: its thread runs until the process ends.
  static MultiLoop* loop = new MultiLoop();
  return *loop;
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

void init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

asio::awaitable<HttpResult<Response>> fetch(Request request, std::size_t max_body) {
  auto t = std::make_unique<Transfer>(std::move(request));
  t->max_body = max_body;
  if (auto ready = prepare(*t); !ready) co_return fail(std::move(ready).error());
  co_await asio::async_initiate<decltype(asio::use_awaitable) const, void()>(
      [&t](auto handler) {
        t->done = std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler));
        multi_loop().start(*t);
      },
      asio::use_awaitable);
  if (t->code != CURLE_OK) co_return fail(failure_of(*t));
  co_return Response{std::move(t->head), std::move(t->body)};
}

HttpResult<StreamEnd> stream(const Request& request, StreamSink& sink) {
  Transfer t(request);
  t.sink = &sink;
  PELORN_TRY(prepare(t));
  curl_easy_setopt(t.easy.get(), CURLOPT_BUFFERSIZE, kStreamBufferBytes);
  MultiPtr multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), t.easy.get()) != CURLM_OK) return fail(builder_error());
  for (;;) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    if (running == 0) break;
    if (sink.cancelled()) {
      t.stopped = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kStreamPollMs, nullptr);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE) t.code = msg->data.result;
  curl_multi_remove_handle(multi.get(), t.easy.get());
  if (t.stopped) return StreamEnd::Stopped;
  if (t.code != CURLE_OK) return fail(failure_of(t));
  return StreamEnd::Complete;
}

std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  return std::to_string(status);
}

std::string url_for_errors(std::string_view url) {
  auto parsed = parse_url(url);
  // Unparsed text keeps nothing that could be user-info: the part before an "@" goes too.
  if (!parsed) {
    std::string_view shown = url.substr(0, url.find_first_of("?#"));
    const auto at = shown.rfind('@');
    if (at == std::string_view::npos) return std::string(shown);
    const auto scheme_end = shown.find("://");
    const auto keep = scheme_end == std::string_view::npos || scheme_end > at ? 0 : scheme_end + 3;
    return std::string(shown.substr(0, keep)) + std::string(shown.substr(at + 1));
  }
  curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(parsed.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(parsed.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return url_part(parsed.get(), CURLUPART_URL).value_or(std::string(url.substr(0, url.find_first_of("?#"))));
}

bool redirect_allowed(std::string_view from, std::string_view to) {
  auto source = parse_url(from);
  auto target = parse_url(to);
  if (!source || !target) return false;
  const auto to_scheme = url_part(target.get(), CURLUPART_SCHEME);
  if (!is_web_scheme(to_scheme)) return false;
  return !(url_part(source.get(), CURLUPART_SCHEME) == "https" && to_scheme == "http");
}

}  // namespace pelorn::util::http
