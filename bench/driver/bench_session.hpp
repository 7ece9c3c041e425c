#pragma once
// What the benchmark drivers share: the benchmark server's row and a session to it, the shell's
// output as the page would receive it, and keys typed the way the page sends them, each timed
// until its echo arrives.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "bridge/command_table.hpp"
#include "commands/page.hpp"
#include "commands/ssh.hpp"
#include "ssh/connection.hpp"
#include "state/app_state.hpp"
#include "util/runtime.hpp"

namespace pelorn::bench {

using Clock = std::chrono::steady_clock;

// Runs `work` on the runtime and waits for its result.
template <class T>
T run(asio::awaitable<T> work) {
  auto future = asio::co_spawn(util::runtime().io(), ssh::detail::as_optional(std::move(work)), asio::use_future);
  return std::move(*future.get());
}

// A terminal's output from its data events, and when an awaited byte first showed in one.
class TerminalOutput {
 public:
  // One event's payload: a JSON array of byte values.
  void take(std::string_view payload, Clock::time_point when) {
    std::lock_guard lock(mu_);
    unsigned value = 0;
    bool in_number = false;
    for (char c : payload) {
      if (c >= '0' && c <= '9') {
        value = value * 10 + unsigned(c - '0');
        in_number = true;
      } else if (in_number) {
        seen_.push_back(static_cast<char>(value));
        if (wanted_ && static_cast<char>(value) == *wanted_ && !found_) found_ = when;
        value = 0;
        in_number = false;
      }
    }
    cv_.notify_all();
  }
  // Output so far contains `text` (waits up to `limit`).
  bool wait_for_text(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.find(text) != std::string::npos; });
  }
  // Waits until nothing has arrived for `quiet`.
  void wait_quiet(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mu_);
    for (size_t before = seen_.size() + 1; before != seen_.size();) {
      before = seen_.size();
      cv_.wait_for(lock, quiet);
    }
  }
  void expect(char byte) {
    std::lock_guard lock(mu_);
    wanted_ = byte;
    found_.reset();
  }
  std::optional<Clock::time_point> wait_found(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return found_.has_value(); });
    return found_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
  std::optional<char> wanted_;
  std::optional<Clock::time_point> found_;
};

// Stores the server "bench" (127.0.0.1:port, password login) and connects to it: the session id
// once its shell showed a prompt, or the failure's text.
inline Result<std::string> connect_bench_session(bridge::CommandContext& ctx, TerminalOutput& output, int port,
                                                 const std::string& user, const std::string& password) {
  {
    auto lock = ctx.state.lock_db();
    auto r = lock.db().execute(
        "INSERT OR REPLACE INTO servers (id, name, host, port, username, auth_type, password_enc, created_at, "
        "updated_at) VALUES ('bench', 'bench', '127.0.0.1', ?1, ?2, 'password', ?3, 'x', 'x')",
        {port, user, storage::Blob(password.begin(), password.end())});
    if (!r) return fail(r.error().text());
  }
  auto session = run(commands::ssh_connect(ctx, commands::page_of_call(ctx), "bench", 80, 24));
  if (!session) return fail(session.error());
  if (!output.wait_for_text("$ ", std::chrono::seconds(20))) return fail("no shell prompt");
  return session;
}

// One key through the command table, as the dispatcher calls it; milliseconds until its echo.
inline std::optional<double> type_key(bridge::CommandContext& ctx, TerminalOutput& output,
                                      const std::string& session, unsigned char key, char echo) {
  static const bridge::Command* write = bridge::command_table().find("ssh_write");
  const std::string args = "{\"sessionId\":\"" + session + "\",\"data\":[" + std::to_string(key) + "]}";
  auto parsed = bridge::parse_json(args);
  if (!parsed) return std::nullopt;
  output.expect(echo);
  const auto start = Clock::now();
  write->run(ctx, std::move(*parsed), [](bridge::Answer) {});
  auto found = output.wait_found(std::chrono::seconds(20));
  if (!found) return std::nullopt;
  return std::chrono::duration<double, std::milli>(*found - start).count();
}

}  // namespace pelorn::bench
