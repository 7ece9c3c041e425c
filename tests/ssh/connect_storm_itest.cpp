// Many connects at once, in rounds, against servers that answer in every way a connect can end:
// a login, a refused password, a changed host key, a refused port, a port that never speaks, and
// a second sshd that refuses and drops unauthenticated connections under load. Every session is
// disconnected as soon as it stands, while the others still connect. Afterwards the process must
// look as it did before: no descriptor more or less, no connection thread left turning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/page.hpp"
#include "commands/ssh.hpp"
#include "ssh/close_watch.hpp"
#include "ssh/connection.hpp"
#include "ssh/session.hpp"
#include "ssh/sshd_fixture.hpp"
#include "state/app_state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace pelorn::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using SteadyClock = std::chrono::steady_clock;

// The sanitizer build runs the storm at the size that showed its faults.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kConnectsPerRound = 200;
constexpr int kRounds = 2;
#else
constexpr int kConnectsPerRound = 40;
constexpr int kRounds = 4;
#endif
// What a connect and a disconnect may take: their limits and a margin for a loaded machine.
constexpr auto kConnectLimit = kConnectTimeout + 5s;
constexpr auto kDisconnectLimit = 2s + 1s;

// The process's open descriptors: number and what it names.
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> out;
  std::error_code ec;
  const std::string own_listing = "/proc/" + std::to_string(::getpid()) + "/fd";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (link_ec || target == own_listing) continue;  // the listing's own descriptor
    out[std::stoi(entry.path().filename().string())] = target;
  }
  return out;
}

std::string describe(const std::map<int, std::string>& fds) {
  std::string out;
  for (const auto& [fd, target] : fds) out += std::to_string(fd) + "->" + target + " ";
  return out;
}

// CPU time (clock ticks) the connection threads have used so far.
long owner_thread_ticks() {
  long ticks = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "pelorn-ssh") continue;
    const std::string stat = test::read_file(task.path() / "stat");
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    fields >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks;
}

struct Outcome {
  std::string answer;  // "connected", or the connect's error text
  SteadyClock::duration connect_took{};
  std::optional<std::string> disconnect_answer;
  SteadyClock::duration disconnect_took{};
};

asio::awaitable<Outcome> connect_then_disconnect(state::AppState& state, test::FakeAppHandle& app,
                                                 std::string server_id) {
  bridge::CommandContext ctx{state, app};
  Outcome out;
  const auto asked = SteadyClock::now();
  auto connected = co_await commands::ssh_connect(ctx, commands::page_of_call(ctx), server_id, 80, 24);
  out.connect_took = SteadyClock::now() - asked;
  if (!connected.ok()) {
    out.answer = connected.error();
    co_return out;
  }
  out.answer = "connected";
  const auto leaving = SteadyClock::now();
  auto ended = co_await commands::ssh_disconnect(ctx, connected.value());
  out.disconnect_took = SteadyClock::now() - leaving;
  out.disconnect_answer = ended.ok() ? "null" : ended.error().text();
  co_return out;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class ConnectStormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = test::SshdFixture::load();
    if (fx_.port == 0) GTEST_SKIP() << "PELORN_SSHD_DIR is not set: run through CTest with the sshd fixture";
  }
  void TearDown() override {
    if (!strained_dir_.empty()) {
      EXPECT_EQ(std::system((std::string(PELORN_SSHD_FIXTURE) + " stop " + strained_dir_ + " >/dev/null").c_str()), 0);
    }
    if (silent_ >= 0) ::close(silent_);
  }

  std::string add_server(const std::string& host, std::uint16_t port, const std::string& password) {
    const std::string id = util::random_uuid();
    const std::string pw = password;
    auto lock = state().lock_db();
    auto r = lock.db().execute(
        "INSERT INTO servers (id, name, host, port, username, auth_type, password_enc, created_at, updated_at) "
        "VALUES (?1, ?1, ?2, ?3, ?4, 'password', ?5, 'x', 'x')",
        {id, host, port, fx_.pw_user, storage::Blob(pw.begin(), pw.end())});
    EXPECT_TRUE(r.ok());
    return id;
  }

  // An sshd that starts dropping unauthenticated connections beyond two and refuses all beyond
  // six, and drops a login that has not finished within five seconds.
  std::uint16_t start_strained_sshd() {
    strained_dir_ = (dir_.path() / "strained").string();
    ::setenv("PELORN_SSHD_CLIENT_KEYS", (fx_.dir / "keys").c_str(), 1);
    ::setenv("PELORN_SSHD_MAX_STARTUPS", "2:50:6", 1);
    ::setenv("PELORN_SSHD_LOGIN_GRACE", "5", 1);
    const int started = std::system((std::string(PELORN_SSHD_FIXTURE) + " start " + strained_dir_ + " >/dev/null").c_str());
    ::unsetenv("PELORN_SSHD_MAX_STARTUPS");
    ::unsetenv("PELORN_SSHD_LOGIN_GRACE");
    EXPECT_EQ(started, 0);
    return static_cast<std::uint16_t>(std::stoi(test::read_file(fs::path(strained_dir_) / "port")));
  }

  state::AppState& state() { return app_state_.state(); }

  test::SshdFixture fx_;
  test::TempDir dir_;
  std::string strained_dir_;
  int silent_ = -1;
  test::TestAppState app_state_;
  test::FakeAppHandle app_;
};

TEST_F(ConnectStormTest, EveryCallAnswersInTimeAndNothingIsLeftBehind) {
  const std::uint16_t strained_port = start_strained_sshd();
  // Accepts through its backlog and never speaks.
  silent_ = test::listen_loopback(0);
  ASSERT_GE(silent_, 0);
  const std::uint16_t silent_port = test::port_of(silent_);
  const std::uint16_t refused_port = test::free_loopback_port();
  {
    // The fixture under its second address presents a key other than the one on record.
    auto lock = state().lock_db();
    ASSERT_TRUE(lock.db()
                    .execute("INSERT INTO known_hosts (host, port, key_type, fingerprint, first_seen, last_seen) "
                             "VALUES ('127.0.0.2', ?1, 'ssh-ed25519', 'SHA256:not-the-one-it-has', 'x', 'x')",
                             {fx_.port})
                    .ok());
  }

  struct Kind {
    const char* label;
    std::string server_id;
    bool (*expected)(const std::string& answer);
  };
  const std::vector<Kind> kinds = {
      {"login", add_server("127.0.0.1", fx_.port, fx_.pw_pass), [](const std::string& a) { return a == "connected"; }},
      {"wrong password", add_server("127.0.0.1", fx_.port, "not-the-password"),
       [](const std::string& a) { return starts_with(a, "authentication failed: "); }},
      {"changed host key", add_server("127.0.0.2", fx_.port, fx_.pw_pass),
       [](const std::string& a) { return starts_with(a, "connection failed: host key mismatch: "); }},
      {"refused port", add_server("127.0.0.1", refused_port, fx_.pw_pass),
       [](const std::string& a) { return a == "connection failed: libssh error: Connection refused"; }},
      {"silent port", add_server("127.0.0.1", silent_port, fx_.pw_pass),
       [](const std::string& a) { return a == "connection failed: connection timed out (10s)"; }},
  };
  // The strained server may let a connect through, refuse its password, or drop it.
  auto strained_answer = [](const std::string& a) {
    return a == "connected" || starts_with(a, "authentication failed: ") || starts_with(a, "connection failed: ");
  };
  const Kind strained_login{"strained login", add_server("127.0.0.1", strained_port, fx_.pw_pass), strained_answer};
  const Kind strained_wrong{"strained wrong password", add_server("127.0.0.1", strained_port, "nope"), strained_answer};
  // Three in ten go to the fixture, which starts dropping connections itself beyond 64 at once.
  const std::vector<const Kind*> cycle = {&kinds[0], &kinds[1], &kinds[2], &strained_login, &strained_login,
                                          &strained_wrong, &strained_wrong, &kinds[3], &kinds[4], &kinds[4]};

  auto launch = [&](const std::string& server_id) {
    return asio::co_spawn(util::runtime().io(), connect_then_disconnect(state(), app_, server_id), asio::use_future);
  };
  // The runtime's threads, libssh and the database are set up before the first count.
  for (const Kind* warm : {&kinds[0], &kinds[3]}) {
    auto first = launch(warm->server_id);
    ASSERT_EQ(first.wait_for(kConnectLimit + kDisconnectLimit), std::future_status::ready);
    EXPECT_TRUE(warm->expected(first.get().answer));
  }
  ASSERT_TRUE(eventually([] { return Connection::live_count() == 0 && test::owner_threads() == 0; }, 5s));
  const auto before = open_descriptors();

  test::CloseWatch closes;
  int unanswered = 0, late_connects = 0, late_disconnects = 0, wrong_answers = 0, failed_disconnects = 0;
  std::vector<double> connect_seconds, disconnect_seconds;
  std::map<std::string, int> answers;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::pair<const Kind*, std::future<Outcome>>> calls;
    for (int i = 0; i < kConnectsPerRound; ++i) {
      const Kind* kind = cycle[i % cycle.size()];
      calls.emplace_back(kind, launch(kind->server_id));
    }
    const auto give_up = SteadyClock::now() + kConnectLimit + kDisconnectLimit;
    for (auto& [kind, call] : calls) {
      if (call.wait_until(give_up) != std::future_status::ready) {
        ++unanswered;
        continue;
      }
      const Outcome out = call.get();
      ++answers[std::string(kind->label) + ": " + out.answer];
      if (!kind->expected(out.answer)) ++wrong_answers;
      connect_seconds.push_back(std::chrono::duration<double>(out.connect_took).count());
      if (out.connect_took > kConnectLimit) ++late_connects;
      if (out.disconnect_answer) {
        disconnect_seconds.push_back(std::chrono::duration<double>(out.disconnect_took).count());
        if (*out.disconnect_answer != "null") ++failed_disconnects;
        if (out.disconnect_took > kDisconnectLimit) ++late_disconnects;
      }
    }
  }

  std::string tally;
  for (const auto& [answer, n] : answers) tally += "  " + std::to_string(n) + " x " + answer + "\n";
  auto spread = [](std::vector<double> v) {
    if (v.empty()) return std::string("none");
    std::sort(v.begin(), v.end());
    return "median " + std::to_string(v[v.size() / 2]) + " s, max " + std::to_string(v.back()) + " s";
  };
  std::cout << "connects: " << spread(connect_seconds) << "\ndisconnects: " << spread(disconnect_seconds) << "\n"
            << tally;
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(late_connects, 0);
  EXPECT_EQ(late_disconnects, 0);
  EXPECT_EQ(wrong_answers, 0) << tally;
  EXPECT_EQ(failed_disconnects, 0);
  EXPECT_GT(answers["login: connected"], 0) << tally;
  EXPECT_EQ(closes.bad_closes(), 0) << "descriptors closed twice";

  // Every connection, its thread and every descriptor it opened are gone, and nothing turns.
  EXPECT_TRUE(eventually([] { return Connection::live_count() == 0; }, 5s)) << Connection::live_count();
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }, 5s))
      << "before: " << describe(before) << "\nafter: " << describe(open_descriptors());
  const long ticks = owner_thread_ticks();
  std::this_thread::sleep_for(5s);
  const long busy = owner_thread_ticks() - ticks;
  std::cout << "connection threads left: " << test::owner_threads() << ", their CPU over 5 s: " << busy << " ticks\n";
  EXPECT_LE(busy, 5);
  EXPECT_EQ(test::owner_threads(), 0);
}

}  // namespace
}  // namespace pelorn::ssh
