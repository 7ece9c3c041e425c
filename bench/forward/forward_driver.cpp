// Holds one local forward open for the benchmark: connects a session to the given sshd with a
// password, starts a forward from 127.0.0.1 (a port the system chooses) to 127.0.0.1:<remote
// port>, prints that port and keeps it until standard input closes.
//   forward_driver DATA_DIR SSHD_PORT USER PASSWORD REMOTE_PORT
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "bridge/app_handle.hpp"
#include "bridge/command_table.hpp"
#include "commands/port_forward.hpp"
#include "commands/ssh.hpp"
#include "state/app_state.hpp"
#include "util/runtime.hpp"

namespace {

using namespace pelorn;

class QuietApp : public bridge::AppHandle {
 public:
  Result<void> emit(std::string_view, std::string) override { return {}; }
  Result<void> emit_held(std::string_view, std::string, size_t) override { return {}; }
  bool has_listeners(std::string_view) const override { return false; }
  void request_exit(int) override {}
};

template <class T>
T run(asio::awaitable<T> work) {
  auto future = asio::co_spawn(util::runtime().io(), ssh::detail::as_optional(std::move(work)), asio::use_future);
  return std::move(*future.get());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: forward_driver DATA_DIR SSHD_PORT USER PASSWORD REMOTE_PORT\n";
    return 2;
  }
  auto state = state::init_app_state(argv[1]);
  if (!state) {
    std::cerr << state.error().text() << "\n";
    return 1;
  }
  const std::string password = argv[4];
  {
    auto lock = (*state)->lock_db();
    auto r = lock.db().execute(
        "INSERT OR REPLACE INTO servers (id, name, host, port, username, auth_type, password_enc, created_at, "
        "updated_at) VALUES ('bench', 'bench', '127.0.0.1', ?1, ?2, 'password', ?3, 'x', 'x')",
        {std::atoi(argv[2]), std::string(argv[3]), storage::Blob(password.begin(), password.end())});
    if (!r) {
      std::cerr << r.error().text() << "\n";
      return 1;
    }
  }
  QuietApp app;
  bridge::CommandContext ctx{**state, app};
  auto session = run(commands::ssh_connect(ctx, "bench", 80, 24));
  if (!session) {
    std::cerr << session.error() << "\n";
    return 1;
  }
  const auto remote_port = static_cast<std::uint16_t>(std::atoi(argv[5]));
  auto started = run(commands::port_forward_start(ctx, *session, "bench", "127.0.0.1", 0, "127.0.0.1", remote_port));
  if (!started) {
    std::cerr << started.error().text() << "\n";
    return 1;
  }
  std::cout << (*state)->forwards().find("bench")->local_endpoint().port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::fflush(nullptr);
  std::quick_exit(0);
}
