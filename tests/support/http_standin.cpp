#include "support/http_standin.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace pelorn::test {

namespace {

constexpr const char* kScript = PELORN_SOURCE_DIR "/tests/fixtures/http_standin.py";

std::string read_line(FILE* in) {
  std::string line;
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) line.push_back(static_cast<char>(c));
  return line;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

HttpStandIn::HttpStandIn(Transport transport) : tls_(transport == Transport::SelfSignedTls) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("stand-in: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args{"python3", kScript};
  if (tls_) args.emplace_back("--tls");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_peer_ = fdopen(in[1], "w");
  from_peer_ = fdopen(out[0], "r");
  if (rc != 0) throw std::runtime_error("stand-in: python3 cannot be started");
  auto hello = nlohmann::json::parse(read_line(from_peer_), nullptr, false);
  if (!hello.is_object() || !hello.contains("port")) throw std::runtime_error("stand-in: no port announced");
  port_ = hello["port"].get<std::uint16_t>();
}

HttpStandIn::~HttpStandIn() {
  // Closing its standard input ends it.
  if (to_peer_) std::fclose(to_peer_);
  if (from_peer_) std::fclose(from_peer_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string HttpStandIn::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

nlohmann::json HttpStandIn::command(const nlohmann::json& command) {
  std::lock_guard lock(mu_);
  const std::string line = command.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), to_peer_);
  std::fflush(to_peer_);
  auto reply = nlohmann::json::parse(read_line(from_peer_), nullptr, false);
  if (reply.is_discarded()) throw std::runtime_error("stand-in: no answer to a command");
  return reply;
}

void HttpStandIn::answer(const nlohmann::json& answer) {
  command({{"cmd", "answer"}, {"answers", nlohmann::json::array({answer})}});
}

void HttpStandIn::set_default(const nlohmann::json& answer) { command({{"cmd", "default"}, {"answer", answer}}); }

nlohmann::json HttpStandIn::requests() { return command({{"cmd", "requests"}})["requests"]; }

std::string HttpStandIn::body_of(const nlohmann::json& request) {
  const std::string b64 = request.at("body_b64").get<std::string>();
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) throw std::runtime_error("stand-in: bad base64");
  size_t padding = 0;
  for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::optional<std::string> HttpStandIn::header_of(const nlohmann::json& request, std::string_view name) {
  for (const auto& h : request.at("headers"))
    if (iequals(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  return std::nullopt;
}

}  // namespace pelorn::test
