#pragma once
// What the SSH integration tests share: the private sshd of the CTest fixture
// (tests/fixtures/sshd-fixture.sh, found through PELORN_SSHD_DIR) and running a task to its end.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "ssh/connection.hpp"
#include "state/app_state.hpp"
#include "storage/db.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace pelorn::test {

// Polls `pred` until it holds or `limit` has passed: peers and their logs answer in their own time.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Threads of this process serving a connection (each connection has its own, named so).
inline int owner_threads() {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "pelorn-ssh") ++n;
  }
  return n;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct SshdFixture {
  std::filesystem::path dir;
  std::uint16_t port = 0;  // 0: not running under the fixture
  std::string pw_user, pw_pass, key_user, key_pass;

  static SshdFixture load() {
    SshdFixture f;
    const char* dir = std::getenv("PELORN_SSHD_DIR");
    if (!dir) return f;
    f.dir = dir;
    std::istringstream lines(read_file(f.dir / "fixture.env"));
    std::map<std::string, std::string> env;
    for (std::string line; std::getline(lines, line);)
      if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    f.port = static_cast<std::uint16_t>(std::stoi(env["port"]));
    f.pw_user = env["pw_user"];
    f.pw_pass = env["pw_pass"];
    f.key_user = env["key_user"];
    f.key_pass = env["key_pass"];
    return f;
  }
  std::string key(const std::string& name) const { return (dir / "keys" / name).string(); }
  std::string log() const { return read_file(dir / "sshd.log"); }
};

// A server row for the fixture's password user on `port` of loopback (the fixture's sshd, or a
// relay before it), its password in the legacy column so no credential store is involved.
// Answers its id, "" when the row could not be written.
inline std::string add_password_server(state::AppState& state, const SshdFixture& fx, std::uint16_t port) {
  const std::string id = util::random_uuid();
  const storage::Blob password(fx.pw_pass.begin(), fx.pw_pass.end());
  auto lock = state.lock_db();
  const bool written = lock.db()
                           .execute("INSERT INTO servers (id, name, host, port, username, auth_type, password_enc, "
                                    "created_at, updated_at) VALUES (?1, ?1, '127.0.0.1', ?2, ?3, 'password', ?4, "
                                    "'x', 'x')",
                                    {id, port, fx.pw_user, password})
                           .ok();
  return written ? id : std::string();
}

// Runs `work` on the runtime and waits for its result.
template <class T>
T run(asio::awaitable<T> work) {
  auto future = asio::co_spawn(util::runtime().io(), ssh::detail::as_optional(std::move(work)), asio::use_future);
  return std::move(*future.get());
}
inline void run(asio::awaitable<void> work) {
  asio::co_spawn(util::runtime().io(), std::move(work), asio::use_future).get();
}

}  // namespace pelorn::test
