// A stand-in for llama-server, built with the tests: it behaves as the real server was seen to
// behave (a CPU build with a tiny model, started with the six arguments Pelorn passes), and can be
// told to misbehave. Listens on 127.0.0.1 only.
//
//   llama-server --help                        about 700 lines on standard output, exit 0
//   llama-server --model M --port P --n-gpu-layers 99
//
// Anything else exits 2. A missing model file, one that is not GGUF, or a port it cannot bind
// exits 1 at once with the reason on standard error ("couldn't bind HTTP server socket" for the
// port). Connections are refused for the first 25 ms; until the model is loaded GET /v1/models,
// /health and chat answer 503 "Loading model", then 200, and "main: model loaded" is logged. With
// a key in LLAMA_API_KEY a completion must carry "Authorization: Bearer <key>" or is answered 401
// "Invalid API Key"; /health and /v1/models stay open. Each answer says "Connection: close"; the
// server then waits for the client to close, and closes an idle connection itself only after
// STANDIN_IDLE_CLOSE_MS, as a server's keep-alive timeout does (that leaves the connection in
// TIME_WAIT on the server's port). SIGTERM exits 0 at once when idle; with a chat completion in
// flight it logs "cleaning up before exit..." and waits until the client closes its connection (a
// second SIGTERM exits 1). One idle thread per core, or LLAMA_ARG_THREADS of them.
//
// It binds its port with SO_REUSEADDR and logs plain lines, as the servers of 2026 bind and as
// the older ones log; switches give the other behaviours of the servers users have.
//
// Told through its environment:
//   STANDIN_RECORD=file          append one JSON line per start: pid, arguments, open descriptors,
//                                what standard input is, thread count; one when it listens and
//                                one when the model has loaded: pid and the monotonic clock's
//                                time in nanoseconds (listening_ns, loaded_ns)
//   STANDIN_HELP_EXIT=n          exit code of --help
//   STANDIN_LISTEN_DELAY_MS=n    before listening (25)
//   STANDIN_LOAD_DELAY_MS=n      after listening, before the model counts as loaded (0)
//   STANDIN_IDLE_CLOSE_MS=n      how long an answered connection may stay open (1000)
//   STANDIN_MODELS_WHILE_LOADING=1  GET /v1/models answers 200 while the model loads, as the
//                                servers of 2025 do (/health still answers 503)
//   STANDIN_NO_ADDRESS_REUSE=1   bind without SO_REUSEADDR, as the servers of 2025 do: a port
//                                with connections in TIME_WAIT cannot be bound
//   STANDIN_LOG_PREFIX=1         each log line starts with the time since start and its level,
//                                "0.00.004.039 E ", as the servers of 2026 write them
//   STANDIN_REPLY=text           choices[0].message.content of a completion ("ok")
//   STANDIN_CHAT_DELAY_MS=n      how long a completion takes (0)
//   STANDIN_INVALID_UTF8=1       completions produce invalid UTF-8: 500 with error.message
//   STANDIN_OUTPUT_BYTES=n       log lines of about that many bytes on standard error at start
//   STANDIN_MODE=exit-at-once    exit 1 at once (after the record)
//                exit-unlistened exit 1 after STANDIN_EXIT_AFTER_MS without listening
//                never-listen    run without ever listening
//                crash-after-listen  abort STANDIN_CRASH_AFTER_MS after listening
//                exit-while-loading  listen, then exit 1 with an error line STANDIN_EXIT_AFTER_MS
//                                    later, the model still loading
//                ignore-term     ignore SIGTERM
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}
long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

const Clock::time_point started_at = Clock::now();

// One line of the log, with the newer servers' prefix when asked for: minutes, seconds,
// milliseconds and microseconds since the start, and the level letter.
std::string log_text(char level, const std::string& line) {
  if (env("STANDIN_LOG_PREFIX") != "1") return line + "\n";
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_at).count();
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%lld.%02lld.%03lld.%03lld %c ", static_cast<long long>(us / 60000000),
                static_cast<long long>(us / 1000000 % 60), static_cast<long long>(us / 1000 % 1000),
                static_cast<long long>(us % 1000), level);
  return prefix + line + "\n";
}

void log_line(char level, const std::string& line) {
  const std::string text = log_text(level, line);
  ssize_t ignored = ::write(2, text.data(), text.size());
  (void)ignored;
}

// Descriptors open at start, before this program opened any of its own.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

std::string link_of(const char* path) {
  char buf[512];
  ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void append_record(const std::string& line) {
  const std::string file = env("STANDIN_RECORD");
  if (file.empty()) return;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void record_start(int argc, char** argv, const std::vector<int>& fds, unsigned threads) {
  std::string line = "{\"pid\":" + std::to_string(::getpid()) + ",\"args\":[";
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "," : "") + json_string(argv[i]);
  line += "],\"fds\":[";
  for (size_t i = 0; i < fds.size(); ++i) line += (i ? "," : "") + std::to_string(fds[i]);
  line += "],\"stdin\":" + json_string(link_of("/proc/self/fd/0"));
  line += ",\"threads\":" + std::to_string(threads) + "}\n";
  append_record(line);
}

// The monotonic clock's time now, under `name`, in a record line of its own.
void record_time(const char* name) {
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  append_record("{\"pid\":" + std::to_string(::getpid()) + ",\"" + name + "\":" + std::to_string(now_ns) + "}\n");
}

void print_help() {
  std::string text = "usage: llama-server [options]\n\n";
  for (int i = 0; i < 700; ++i)
    text += "  --option-" + std::to_string(i) + " N          a setting of the stand-in server (default: " +
            std::to_string(i) + ")\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

bool is_gguf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::memcmp(magic, "GGUF", 4) == 0;
}

struct Server {
  std::string model;
  // Set once the loading is over and logged: no request is answered as loaded before the log says so.
  std::atomic<bool> loaded{false};
  std::atomic<int> completions_in_flight{0};
  std::atomic<bool> terminating{false};
};
Server server;

struct Request {
  std::string method, path, origin, authorization, body;
};

bool read_request(int fd, Request& req) {
  std::string data;
  char buf[4096];
  size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  size_t sp1 = data.find(' '), sp2 = data.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = data.substr(0, sp1);
  req.path = data.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  for (size_t at = data.find("\r\n") + 2; at < header_end;) {
    size_t eol = data.find("\r\n", at);
    std::string line = data.substr(at, eol - at);
    at = eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
    if (name == "origin") req.origin = value;
    if (name == "authorization") req.authorization = value;
  }
  req.body = data.substr(header_end + 4);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void respond(int fd, const Request& req, int status, const std::string& body) {
  const char* reason = status == 200   ? "OK"
                       : status == 401 ? "Unauthorized"
                       : status == 404 ? "Not Found"
                       : status == 503 ? "Service Unavailable"
                                       : "Internal Server Error";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!req.origin.empty()) head += "Access-Control-Allow-Origin: " + req.origin + "\r\n";
  head += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n";
  std::string all = head + body;
  ::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
}

std::string error_body(int code, const std::string& message, const std::string& type) {
  return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" + json_string(message) +
         ",\"type\":" + json_string(type) + "}}";
}

// A completion in flight when SIGTERM came is never answered: the server waits for the client to
// give up, then exits.
void wait_for_client_to_leave(int fd) {
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  log_line('I', "srv  operator(): HTTP server is stopping");
  std::_Exit(0);
}

void serve(int fd) {
  Request req;
  if (read_request(fd, req)) {
    const bool loading = !server.loaded;
    const bool known = (req.method == "GET" && (req.path == "/v1/models" || req.path == "/health")) ||
                       (req.method == "POST" && req.path == "/v1/chat/completions");
    const std::string key = env("LLAMA_API_KEY");
    const bool open = req.path == "/health" || req.path == "/v1/models";
    if (!known) {
      respond(fd, req, 404, error_body(404, "File Not Found", "not_found_error"));
    } else if (!open && !key.empty() && req.authorization != "Bearer " + key) {
      respond(fd, req, 401, "{\"error\":{\"message\":\"Invalid API Key\",\"type\":\"authentication_error\",\"code\":401}}");
    } else if (loading && !(req.path == "/v1/models" && env("STANDIN_MODELS_WHILE_LOADING") == "1")) {
      respond(fd, req, 503, "{\"error\":{\"message\":\"Loading model\",\"type\":\"unavailable_error\",\"code\":503}}");
    } else if (req.path == "/health") {
      respond(fd, req, 200, "{\"status\":\"ok\"}");
    } else if (req.path == "/v1/models") {
      respond(fd, req, 200, "{\"object\":\"list\",\"data\":[{\"id\":" + json_string(server.model) +
                                ",\"object\":\"model\",\"owned_by\":\"llamacpp\"}]}");
    } else {
      ++server.completions_in_flight;
      const auto done = Clock::now() + std::chrono::milliseconds(env_number("STANDIN_CHAT_DELAY_MS", 0));
      while (Clock::now() < done && !server.terminating) std::this_thread::sleep_for(5ms);
      if (server.terminating) wait_for_client_to_leave(fd);
      if (env("STANDIN_INVALID_UTF8") == "1") {
        respond(fd, req, 500, error_body(500, "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xE2",
                                         "server_error"));
      } else {
        respond(fd, req, 200,
                "{\"choices\":[{\"finish_reason\":\"stop\",\"index\":0,\"message\":{\"role\":\"assistant\","
                "\"content\":" +
                    json_string(env("STANDIN_REPLY", "ok")) +
                    "}}],\"object\":\"chat.completion\",\"model\":" + json_string(server.model) + "}");
      }
      --server.completions_in_flight;
    }
  }
  // The client closes first, as it was told to; one that stays is closed after the idle time.
  pollfd p{fd, POLLIN, 0};
  const auto idle_until = Clock::now() + std::chrono::milliseconds(env_number("STANDIN_IDLE_CLOSE_MS", 1000));
  char c;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle_until - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    if (::recv(fd, &c, 1, 0) <= 0) break;
  }
  ::close(fd);
}

// SIGTERM is taken here rather than in a handler, so the server can look at what is in flight.
void watch_term() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int sig;
  for (int count = 1;; ++count) {
    if (sigwait(&term, &sig) != 0) continue;
    if (count > 1) std::_Exit(1);
    if (server.completions_in_flight == 0) std::_Exit(0);
    log_line('I', "srv  operator(): cleaning up before exit...");
    server.terminating = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> fds = open_descriptors();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    print_help();
    return static_cast<int>(env_number("STANDIN_HELP_EXIT", 0));
  }
  if (argc != 7 || std::strcmp(argv[1], "--model") != 0 || std::strcmp(argv[3], "--port") != 0 ||
      std::strcmp(argv[5], "--n-gpu-layers") != 0 || std::strcmp(argv[6], "99") != 0) {
    log_line('E', "error: the stand-in takes exactly --model M --port P --n-gpu-layers 99");
    return 2;
  }
  const unsigned threads = static_cast<unsigned>(
      env_number("LLAMA_ARG_THREADS", static_cast<long>(std::max(1u, std::thread::hardware_concurrency()))));
  record_start(argc, argv, fds, threads);

  const std::string mode = env("STANDIN_MODE");
  if (mode == "exit-at-once") return 1;
  if (mode == "ignore-term") ::signal(SIGTERM, SIG_IGN);
  else {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    std::thread(watch_term).detach();
  }

  server.model = argv[2];
  if (::access(argv[2], R_OK) != 0) {
    log_line('E', std::string("gguf_init_from_file: failed to open GGUF file '") + argv[2] + "'");
    return 1;
  }
  if (!is_gguf(argv[2])) {
    std::ifstream in(argv[2], std::ios::binary);
    char magic[5] = {};
    in.read(magic, 4);
    log_line('E', std::string("gguf_init_from_file_impl: invalid magic characters: '") + magic + "', expected 'GGUF'");
    log_line('E', std::string("llama_model_load: error loading model: failed to load model from ") + argv[2]);
    log_line('E', "main: exiting due to model loading error");
    return 1;
  }
  for (long left = env_number("STANDIN_OUTPUT_BYTES", 0); left > 0;) {
    const std::string line = log_text('I', "load_tensors: a line of model loading output, as the real server writes many of them");
    ssize_t n = ::write(2, line.data(), std::min<size_t>(line.size(), static_cast<size_t>(left)));
    if (n <= 0) break;
    left -= n;
  }

  for (unsigned i = 0; i < threads; ++i)
    std::thread([] {
      for (;;) ::pause();
    }).detach();

  if (mode == "exit-unlistened") {
    std::this_thread::sleep_for(std::chrono::milliseconds(env_number("STANDIN_EXIT_AFTER_MS", 300)));
    log_line('E', "main: exiting due to model loading error");
    return 1;
  }
  if (mode == "never-listen")
    for (;;) std::this_thread::sleep_for(1h);

  std::this_thread::sleep_for(std::chrono::milliseconds(env_number("STANDIN_LISTEN_DELAY_MS", 25)));
  const long load_ms = env_number("STANDIN_LOAD_DELAY_MS", 0);
  // A model that loads at once is there from the first connection on.
  if (load_ms == 0) server.loaded = true;
  const int port = std::atoi(argv[4]);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (env("STANDIN_NO_ADDRESS_REUSE") != "1") ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 512) != 0) {
    log_line('E', "main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " + std::to_string(port));
    return 1;
  }
  const auto loaded_at = Clock::now() + std::chrono::milliseconds(load_ms);
  log_line('I', "main: server is listening on http://127.0.0.1:" + std::to_string(port) + " - starting the main loop");
  record_time("listening_ns");
  std::thread([loaded_at] {
    std::this_thread::sleep_until(loaded_at);
    log_line('I', "main: model loaded");
    record_time("loaded_ns");
    server.loaded = true;
  }).detach();

  if (mode == "exit-while-loading") {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(env_number("STANDIN_EXIT_AFTER_MS", 300)));
      log_line('E', "llama_model_load: error loading model: tensor 'blk.0.attn_q.weight' data is not within the file bounds");
      log_line('E', "main: exiting due to model loading error");
      std::_Exit(1);
    }).detach();
  }
  if (mode == "crash-after-listen") {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(env_number("STANDIN_CRASH_AFTER_MS", 0)));
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      std::abort();
    }).detach();
  }

  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(serve, fd).detach();
  }
}
