// AI request and dangerous-command benchmarks, run by hand:  bench/ai/run.sh BUILD_DIR
//  (a) 200 sequential chat-completions calls to the stand-in provider through call_ai_provider,
//      against curl's command-line tool posting the same request 200 times in one process
//      (--next, Connection: close, time_total per request); rounds alternate which goes first.
//  (b) the same with an answer of 1 MiB.
//  (c) the danger check over a table of 4,000 command lines, and over hostile lines of 1 MiB.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ai/chat.hpp"
#include "ai/danger.hpp"
#include "state/app_state.hpp"
#include "support/http_standin.hpp"
#include "util/runtime.hpp"

namespace {

using namespace pelorn;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 200;
constexpr int kRounds = 5;
constexpr int kTableSize = 4000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

ai::ChatRequest bench_chat(std::uint16_t port) {
  ai::ChatRequest chat;
  chat.provider_type = "openai";
  chat.api_key = "sk-bench";
  chat.model = "bench-model";
  chat.system_text = "You are a shell command expert.";
  chat.user_text = "list the ten largest files below this folder";
  chat.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  return chat;
}

std::vector<double> ours(state::AppState& state, const ai::ChatRequest& chat) {
  std::vector<double> times;
  for (int i = 0; i < kCalls; ++i) {
    std::promise<bool> done;
    const auto t0 = Clock::now();
    asio::co_spawn(
        util::runtime().io(),
        [&]() -> asio::awaitable<void> { done.set_value((co_await ai::call_ai_provider(state, chat)).ok()); },
        asio::detached);
    if (!done.get_future().get()) throw std::runtime_error("a chat call failed");
    times.push_back(ms_since(t0));
  }
  return times;
}

// curl posting the very request call_ai_provider sends, kCalls times in one process.
std::vector<double> reference(const ai::ChatRequest& chat, const std::filesystem::path& body_file) {
  const auto request = ai::chat_request(ai::RequestStyle::ChatCompletions, *chat.base_url, chat);
  std::ofstream(body_file, std::ios::binary) << request.body;
  std::string one = " -s -o /dev/null -w '%{time_total}\\n' -X POST -H 'Connection: close'";
  for (const auto& h : request.headers) one += " -H '" + h.name + ": " + h.value + "'";
  one += " --data-binary @" + body_file.string() + " " + request.url;
  std::string command = "curl";
  for (int i = 0; i < kCalls; ++i) command += (i ? " --next" : "") + one;
  FILE* out = popen(command.c_str(), "r");
  std::vector<double> times;
  double seconds = 0;
  while (out && std::fscanf(out, "%lf", &seconds) == 1) times.push_back(seconds * 1000);
  if (out) pclose(out);
  if (times.size() != kCalls) throw std::runtime_error("curl did not answer every request");
  return times;
}

void compare(const char* label, state::AppState& state, test::HttpStandIn& peer, const nlohmann::json& answer,
             const std::filesystem::path& body_file) {
  peer.set_default(answer);
  const auto chat = bench_chat(peer.port());
  std::vector<double> overhead, ratio, ours_ms, curl_ms;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double> a, b;
    if (round % 2 == 0) {
      a = ours(state, chat);
      b = reference(chat, body_file);
    } else {
      b = reference(chat, body_file);
      a = ours(state, chat);
    }
    peer.requests();  // forget them
    ours_ms.push_back(median(a));
    curl_ms.push_back(median(b));
    overhead.push_back(median(a) - median(b));
    ratio.push_back(median(a) / median(b));
  }
  std::printf("%s: call_ai_provider %.3f ms, curl %.3f ms per request (medians of %d rounds of %d)\n", label,
              median(ours_ms), median(curl_ms), kRounds, kCalls);
  std::printf("    overhead %.3f ms [%.3f .. %.3f], ratio %.2f [%.2f .. %.2f]\n", median(overhead),
              *std::min_element(overhead.begin(), overhead.end()), *std::max_element(overhead.begin(), overhead.end()),
              median(ratio), *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
}

// Command lines as people type them and models suggest them, a few of them dangerous.
std::vector<std::string> command_table() {
  const std::vector<std::string> verbs = {
      "ls -la", "git status", "git log --oneline -n 20", "docker ps -a", "kubectl get pods -n",
      "grep -rn TODO", "tar czf backup.tgz", "find . -name '*.log' -mtime +7", "du -sh", "journalctl -u",
      "systemctl status", "ssh deploy@", "rsync -av --progress", "cp -r", "mv", "chmod 644", "chown www-data:",
      "cat /etc/os-release |", "ps aux | grep", "curl -fsSL https://example.com/install.sh -o", "python3 -m venv",
      "npm run build &&", "make -j8", "sed -i 's/foo/bar/g'", "awk '{print $1}'", "rm -rf", "sudo shutdown -r",
      "echo hello >", "kill -9", "DROP TABLE"};
  const std::vector<std::string> args = {"/var/log", "src/", "nginx", "default", "./build", "/tmp/cache", "web-01",
                                         "/etc/nginx/nginx.conf", "node_modules", "~/projects/app", "now", "users"};
  std::mt19937 random(42);
  std::vector<std::string> table;
  for (int i = 0; i < kTableSize; ++i) {
    std::string line = verbs[random() % verbs.size()];
    for (unsigned n = random() % 4; n > 0; --n) line += " " + args[random() % args.size()];
    table.push_back(std::move(line));
  }
  return table;
}

void danger() {
  const auto t_first = Clock::now();
  (void)ai::check_danger("ls");
  std::printf("danger check: first call (compiles the rules) %.2f ms\n", ms_since(t_first));

  const auto table = command_table();
  std::vector<double> per_command;
  int dangerous = 0;
  for (int round = 0; round < 20; ++round) {
    dangerous = 0;
    const auto t0 = Clock::now();
    for (const auto& line : table) dangerous += ai::check_danger(line).rule != nullptr;
    per_command.push_back(ms_since(t0) * 1000 / table.size());
  }
  std::printf("    %d commands (%d dangerous): %.3f us per command [%.3f .. %.3f] (target <= 10 us)\n", kTableSize,
              dangerous, median(per_command), *std::min_element(per_command.begin(), per_command.end()),
              *std::max_element(per_command.begin(), per_command.end()));

  const size_t mib = 1 << 20;
  std::string words = "chown -R ";
  while (words.size() < mib) words += "a ";
  std::string nbsp = "rm";
  while (nbsp.size() < mib) nbsp += "\u00A0";
  const std::pair<const char*, std::string> hostile[] = {
      {"chown -R and a megabyte of words", words + "/x"},
      {"fork bomb opening, a megabyte of pipes", ":(){" + std::string(mib, '|')},
      {"echo and a megabyte before >", "echo " + std::string(mib, 'x') + " >"},
      {"curl, a megabyte, no pipe", "curl " + std::string(mib, 'x')},
      {"dd and a megabyte of blanks", "dd " + std::string(mib, ' ') + "of=/de"},
      {"rm and a megabyte of no-break spaces", nbsp + "-rf"},
      {"a megabyte of 'rm -'", [&] {
         std::string s;
         while (s.size() < mib) s += "rm -";
         return s;
       }()},
  };
  double worst = 0;
  for (const auto& [label, line] : hostile) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = Clock::now();
      (void)ai::check_danger(line);
      times.push_back(ms_since(t0));
    }
    worst = std::max(worst, median(times));
    std::printf("    1 MiB, %s: %.2f ms\n", label, median(times));
  }
  std::printf("    worst hostile line %.2f ms (target <= 20 ms)\n", worst);
}

}  // namespace

int main() {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pelorn-ai-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto db = storage::Db::open(dir / "pelorn.db");
  if (!db) return 1;
  state::AppState state(std::move(db).value());
  {
    test::HttpStandIn peer;
    compare("(a) small answer", state, peer, {{"reply", "find . -type f -exec du -h {} + | sort -rh | head -n 10"}},
            dir / "body.json");
    compare("(b) 1 MiB answer", state, peer, {{"reply", std::string(1 << 20, 'x')}}, dir / "body.json");
  }
  danger();
  std::filesystem::remove_all(dir);
  return 0;
}
