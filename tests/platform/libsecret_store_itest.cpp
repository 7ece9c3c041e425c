// The credential store against a real Secret Service: a private D-Bus session bus (its own
// configuration, so nothing is activated behind our back) with gnome-keyring-daemon unlocked by a
// password on its standard input, both started here and killed afterwards. Starts in sessions of
// their own run in a child process each (GIO keeps the first session bus it connects to for the
// process), one for each state the store can be in: working, locked, none at all (no session bus,
// a bus without a Secret Service, one whose service cannot be started), a service that never
// answers and one that answers with failures (our stand-in, tests/fixtures).
#include "platform/credential_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "app/setup.hpp"
#include "commands/keychain.hpp"
#include "state/app_state.hpp"
#include "storage/keychain_check.hpp"
#include "storage/secret_store.hpp"
#include "support/command_call.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace pelorn::platform {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Names the start a child run checks: "start".
constexpr const char* kChildMarker = "PELORN_ITEST_CHILD";
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::string child_run() {
  const char* run = std::getenv(kChildMarker);
  return run ? run : "";
}

Env current_env() {
  Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// Starts argv with `env`; its standard input and output are the given descriptors (-1: /dev/null
// and inherited).
pid_t spawn(const std::vector<std::string>& argv, const Env& env, int stdin_fd = -1, int stdout_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string read_all(int fd) {
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// A session bus of our own. With `secrets_exec`, a service file makes that program the one the bus
// starts for the Secret Service's name; without, nothing is ever started by it.
class PrivateBus {
 public:
  explicit PrivateBus(std::optional<std::string> secrets_exec = std::nullopt) {
    const auto root = dir_.path();
    std::string service_dir;
    if (secrets_exec) {
      std::filesystem::create_directories(root / "services");
      std::ofstream(root / "services" / "org.freedesktop.secrets.service")
          << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" << *secrets_exec << "\n";
      service_dir = "<servicedir>" + (root / "services").string() + "</servicedir>";
    }
    std::ofstream(root / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << root.string() << R"(</listen>
  <auth>EXTERNAL</auth>)" << service_dir << R"(
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = spawn({"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork", "--print-address=1"},
                 current_env(), -1, out[1]);
    close(out[1]);
    address_ = read_line(out[0]);
    close(out[0]);
  }
  ~PrivateBus() { end(pid_); }

  bool ready() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

class PrivateSecretService {
 public:
  PrivateSecretService() {
    if (!bus_.ready()) return;
    const auto root = dir_.path();
    std::filesystem::create_directories(root / "run");
    std::filesystem::create_directories(root / "data");
    chmod((root / "run").c_str(), 0700);
    env_ = current_env();
    env_["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    env_["XDG_RUNTIME_DIR"] = (root / "run").string();
    env_["XDG_DATA_HOME"] = (root / "data").string();
    env_["HOME"] = root.string();
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env_, in[0]);
    close(in[0]);
    const std::string password = "keyring password";
    (void)!write(in[1], password.data(), password.size());
    close(in[1]);

    // Ready once the keyring owns the service name; asked through a separate program so this
    // process's own bus connection is only made afterwards.
    for (int i = 0; i < 100 && !ready_; ++i) {
      ready_ = call({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                     "string:org.freedesktop.secrets"})
                   .find("boolean true") != std::string::npos;
      if (!ready_) std::this_thread::sleep_for(100ms);
    }
  }
  ~PrivateSecretService() { end(keyring_pid_); }

  bool ready() const { return ready_; }
  const std::string& address() const { return bus_.address(); }
  // Freezes or thaws the keyring: a hung Secret Service.
  void freeze(bool frozen) { kill(keyring_pid_, frozen ? SIGSTOP : SIGCONT); }
  // Locks the login keyring, as a desktop does on a timer or when the login password no longer
  // opens it; this bus starts no prompter, so nothing can unlock it again.
  bool lock() {
    return call({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                 "array:objpath:/org/freedesktop/secrets/collection/login"})
               .find("collection/login") != std::string::npos;
  }

 private:
  // One method call through dbus-send on this bus; answers its printed reply.
  std::string call(std::vector<std::string> args) {
    args.insert(args.begin(), {"dbus-send", "--session", "--print-reply"});
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) return {};
    pid_t pid = spawn(args, env_, -1, answer[1]);
    close(answer[1]);
    std::string reply = read_all(answer[0]);
    close(answer[0]);
    wait_exit(pid);
    return reply;
  }

  PrivateBus bus_;
  test::TempDir dir_;
  pid_t keyring_pid_ = -1;
  Env env_;
  bool ready_ = false;
};

// Our stand-in Secret Service on a bus of its own: "silent" or "failing".
class StandInService {
 public:
  explicit StandInService(const std::string& mode) {
    if (!bus_.ready()) return;
    Env env = current_env();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) return;
    // Its standard input stays open for as long as it is to run.
    pid_ = spawn({PELORN_SECRET_SERVICE_STANDIN, mode}, env, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    ready_ = read_line(out[0]) == "ready";
    close(out[0]);
  }
  ~StandInService() {
    if (input_ >= 0) close(input_);
    end(pid_);
  }

  bool ready() const { return ready_; }
  const std::string& address() const { return bus_.address(); }

 private:
  PrivateBus bus_;
  pid_t pid_ = -1;
  int input_ = -1;
  bool ready_ = false;
};

class SecretServiceStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_address_ = old;
    service_ = new PrivateSecretService();
    if (!service_->ready()) return;
    // Before libsecret's first use: GIO keeps the session bus it connects to for the process.
    setenv("DBUS_SESSION_BUS_ADDRESS", service_->address().c_str(), 1);
    // GIO ends the process when its shared session bus goes away, as ours does at the end.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    if (old_address_)
      setenv("DBUS_SESSION_BUS_ADDRESS", old_address_->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void SetUp() override {
    if (!child_run().empty()) GTEST_SKIP() << "a child run checks only its own start";
    ASSERT_TRUE(service_->ready()) << "the private Secret Service did not start";
  }

  static PrivateSecretService* service_;
  static std::optional<std::string> old_address_;
};
PrivateSecretService* SecretServiceStore::service_ = nullptr;
std::optional<std::string> SecretServiceStore::old_address_;

TEST_F(SecretServiceStore, FirstStartCreatesTheEntriesAndSecretsSurviveARestart) {
  auto direct = make_system_credential_store();
  EXPECT_TRUE(direct->read(storage::kStoreAccount).error().is_no_entry());

  storage::use_credential_store(make_system_credential_store());
  ASSERT_TRUE(storage::keychain_available());
  EXPECT_EQ(direct->read(storage::kStoreAccount).value(), "{}");
  auto verification = direct->read(storage::kVerificationAccount);
  ASSERT_TRUE(verification.ok()) << verification.error().text();
  EXPECT_TRUE(std::regex_match(*verification, kUuid)) << *verification;

  const std::string secret = "pässwörd \"quoted\"\n";
  ASSERT_EQ(storage::secret_set(storage::ssh_password_key("s1"), secret), storage::Written::ToStore);
  // A legacy single entry of an earlier version, keyed by the secret key text itself.
  ASSERT_TRUE(direct->write(storage::ai_api_key("p1"), "legacy-key").ok());

  // The next start of the program: a new store over the same keyring, a fresh data folder.
  storage::use_credential_store(make_system_credential_store());
  test::TempDir data;
  {
    auto state = state::init_app_state(data.path());
    ASSERT_TRUE(state.ok());
    ASSERT_TRUE(storage::check_keychain_at_start(**state).ok());
    auto lock = (*state)->lock_db();
    ASSERT_TRUE(lock.db()
                    .execute("INSERT INTO ai_providers (id, name, provider_type, api_key_keychain_id, model, "
                             "created_at, updated_at) VALUES ('p1', 'a', 'openai', 'pelorn:ai:apikey:p1', 'm', 't', 't')")
                    .ok());
  }
  storage::use_credential_store(make_system_credential_store());
  auto state = state::init_app_state(data.path());
  ASSERT_TRUE(state.ok());
  // The setup hook checks the real store (here to its end): no event, the version recorded, and
  // the legacy entry moved into the store.
  test::FakeAppHandle handle;
  ASSERT_TRUE(app::setup_app(**state, handle, {}, [](std::function<void()> check) { check(); }).ok());
  EXPECT_TRUE(handle.events().empty());
  EXPECT_EQ(storage::secret_get(storage::ssh_password_key("s1")).value(), secret);
  EXPECT_EQ(storage::secret_get(storage::ai_api_key("p1")).value(), "legacy-key");
  EXPECT_EQ(nlohmann::json::parse(direct->read(storage::kStoreAccount).value()),
            nlohmann::json({{"pelorn:ssh:password:s1", secret}, {"pelorn:ai:apikey:p1", "legacy-key"}}));
  auto lock = (*state)->lock_db();
  auto version = lock.db().query_one("SELECT value FROM settings WHERE key = 'app_version'", {},
                                     [](const storage::Row& r) { return r.text(0); });
  EXPECT_EQ(version.value(), "0.4.1");
}

TEST_F(SecretServiceStore, AHungServiceIsGivenUpAfterTheCallLimit) {
  auto store = make_system_credential_store(1000ms);
  ASSERT_TRUE(store->write("hang-check", "before").ok());

  service_->freeze(true);
  const auto started = std::chrono::steady_clock::now();
  auto read = store->read("hang-check");
  auto write = store->write("hang-check", "during");
  const auto took = std::chrono::steady_clock::now() - started;
  service_->freeze(false);

  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().is_no_answer());
  EXPECT_EQ(read.error().text(),
            "the credential store did not answer within 1 s (it may be waiting on a prompt that is not shown, or be "
            "busy)");
  EXPECT_FALSE(write.ok());
  EXPECT_LT(took, 4s);

  // Once it answers again the store is usable; the write that timed out may or may not have landed.
  std::optional<CredentialResult<std::string>> after;
  for (int i = 0; i < 20; ++i) {
    after = store->read("hang-check");
    if (after->ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(after && after->ok()) << after->error().text();
  EXPECT_TRUE(**after == "before" || **after == "during") << **after;
  EXPECT_TRUE(store->remove("hang-check").ok());
  EXPECT_TRUE(store->read("hang-check").error().is_no_entry());
}

// Runs this program again, only `test`, in `env` with the child marker set to `run`; answers its
// exit status (its failures are printed on the way) and what it printed.
std::pair<int, std::string> run_child(const std::string& test, const std::string& run, Env env) {
  env[kChildMarker] = run;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, {}};
  pid_t child = spawn({self, "--gtest_filter=" + test}, env, -1, out[1]);
  close(out[1]);
  std::string printed = read_all(out[0]);
  close(out[0]);
  return {child > 0 ? wait_exit(child) : -1, printed};
}

constexpr const char* kOutcomeMark = "START-OUTCOME ";
// The call limit of the starts in child runs: a store that does not answer costs this much.
constexpr auto kChildCallLimit = 1000ms;

// One start of the program in a child run, against whatever store its session has: the setup hook
// with its check in the background, then what the page would see. Prints it for the parent as one
// JSON line: the events, the security status, and the answer to Verify.
TEST(StartInEachState, Child) {
  if (child_run() != "start") GTEST_SKIP() << "run by StartInEachState.TellsTheSameStateEverywhere";
  storage::use_credential_store(make_system_credential_store(kChildCallLimit));
  test::TempDir data;
  auto state = state::init_app_state(data.path());
  ASSERT_TRUE(state.ok());
  test::FakeAppHandle handle;
  std::thread checking;
  ASSERT_TRUE(app::setup_app(**state, handle, {}, [&](std::function<void()> check) {
                checking = std::thread(std::move(check));
              }).ok());
  checking.join();

  bridge::CommandContext ctx{**state, handle};
  auto status = test::call_command(ctx, "security_status", "{}");
  auto verify = test::call_command(ctx, "keychain_verify", "{}");
  ASSERT_TRUE(status.ok) << status.body;
  nlohmann::ordered_json outcome;
  outcome["events"] = nlohmann::json::array();
  for (const auto& [name, payload] : handle.events())
    outcome["events"].push_back({name, nlohmann::json::parse(payload)});
  outcome["status"] = nlohmann::ordered_json::parse(status.body);
  outcome["verify"] = verify.ok ? nlohmann::json(nullptr) : nlohmann::json(verify.body);
  std::printf("%s%s\n", kOutcomeMark, outcome.dump().c_str());
  std::fflush(stdout);
  // Secrets still work for the run, in memory, when the store does not keep them.
  (void)storage::secret_set("k", "v");
  EXPECT_EQ(storage::secret_get("k").value(), "v");
}

// What a child start printed, or the reason there is none.
nlohmann::json start_outcome(const Env& env) {
  auto [status, printed] = run_child("StartInEachState.Child", "start", env);
  EXPECT_EQ(status, 0) << "the child run's failures are printed above";
  const auto at = printed.find(kOutcomeMark);
  if (at == std::string::npos) return {{"missing", printed}};
  const auto start = at + std::strlen(kOutcomeMark);
  return nlohmann::json::parse(printed.substr(start, printed.find('\n', start) - start));
}

Env session_env(std::optional<std::string> bus, const std::filesystem::path& runtime_dir) {
  Env env = current_env();
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  env.erase("DISPLAY");  // no X display: GIO cannot autolaunch a bus either
  env.erase("WAYLAND_DISPLAY");
  env["XDG_RUNTIME_DIR"] = runtime_dir.string();  // holds no "bus" socket
  if (bus) env["DBUS_SESSION_BUS_ADDRESS"] = *bus;
  return env;
}

// Every state of the store, as the start's dialog event, the security card's status and Verify
// tell it: one state each, and the changed-password wording only where the keyring is locked.
TEST(StartInEachState, TellsTheSameStateEverywhere) {
  if (!child_run().empty()) GTEST_SKIP();
  PrivateSecretService keyring;
  PrivateBus without_secrets;
  PrivateBus with_dead_secrets("/bin/false");
  StandInService silent("silent");
  StandInService failing("failing");
  ASSERT_TRUE(keyring.ready() && without_secrets.ready() && with_dead_secrets.ready());
  ASSERT_TRUE(silent.ready() && failing.ready()) << "the stand-in Secret Service did not start";

  const std::string silent_words =
      "the credential store did not answer within 1 s (it may be waiting on a prompt that is not shown, or be busy)";
  const std::string refused_words = "reading the credential failed: the secrets of this session are not available "
                                    "to other programs";
  const std::string locked_words = "reading the credential failed: the keyring that holds it is locked";
  const std::string not_available = "Keychain verification failed: keychain not available: Keychain not available";
  auto failed = [](const std::string& words) {
    return "Keychain verification failed: keychain operation failed: " + words;
  };
  auto asked = [](const std::string& failure) {
    return nlohmann::json::array({{"keychain://verification_required", "Keychain access failed: " + failure}});
  };
  struct Case {
    const char* label;
    std::function<void()> before;  // what happens to the store before this start
    std::optional<std::string> bus;
    const char* state;
    std::optional<std::string> detail;  // nullopt: not compared (the library's words for no service)
    nlohmann::json events;
    nlohmann::json verify;
  };
  const Case kCases[] = {
      {"a working keyring", [] {}, keyring.address(), "working", "", nlohmann::json::array(), nullptr},
      {"the same keyring, locked", [&] { ASSERT_TRUE(keyring.lock()); }, keyring.address(), "locked", locked_words,
       asked(failed(locked_words)), failed(locked_words)},
      {"no session bus", [] {}, std::nullopt, "none", std::nullopt, nlohmann::json::array(), not_available},
      {"a bus on which nothing owns or provides the Secret Service", [] {}, without_secrets.address(), "none",
       std::nullopt, nlohmann::json::array(), not_available},
      {"a bus whose Secret Service exits as it is started", [] {}, with_dead_secrets.address(), "none", std::nullopt,
       nlohmann::json::array(), not_available},
      {"a Secret Service that never answers", [] {}, silent.address(), "notAnswering", silent_words,
       asked(failed(silent_words)), failed(silent_words)},
      {"a Secret Service that answers with failures", [] {}, failing.address(), "failing", refused_words,
       asked(failed(refused_words)), failed(refused_words)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    c.before();
    test::TempDir runtime_dir;
    const nlohmann::json outcome = start_outcome(session_env(c.bus, runtime_dir.path()));
    ASSERT_TRUE(outcome.contains("status")) << outcome.dump();
    const auto& status = outcome["status"];
    EXPECT_EQ(status["keychainState"], c.state);
    EXPECT_EQ(status["keychainAvailable"], std::string(c.state) == "working");
    if (c.detail) {
      EXPECT_EQ(status["keychainDetail"], c.detail->empty() ? nlohmann::json() : nlohmann::json(*c.detail));
    }
    EXPECT_EQ(outcome["events"], c.events);
    EXPECT_EQ(outcome["verify"], c.verify);
    const bool changed_password = outcome.dump().find("system password") != std::string::npos;
    EXPECT_FALSE(changed_password) << "the store's own words, never a guess: " << outcome.dump();
  }
}

}  // namespace
}  // namespace pelorn::platform
