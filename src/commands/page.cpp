#include "commands/page.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "commands/ssh.hpp"
#include "recording/files.hpp"
#include "state/app_state.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace pelorn::commands {

namespace {

const auto& logger() {
  static const auto log = util::log::get("pelorn::commands::page");
  return log;
}

}  // namespace

std::uint64_t page_of_call(bridge::CommandContext& ctx) { return ctx.state.page_generation(); }

namespace {

// Ends sessions already out of the registries on the runtime, each with its SFTP client, then the
// clients whose session had gone on its own. `ended` is let go of once every one has ended.
void end_sessions(state::AppState& state, bridge::AppHandle& app,
                  std::map<std::string, std::shared_ptr<ssh::SshSession>> sessions,
                  std::map<std::string, std::shared_ptr<sftp::SftpSession>> sftp_clients, std::shared_ptr<void> ended) {
  auto when_ended = [ended](std::exception_ptr) {};
  for (auto& [id, session] : sessions) {
    std::shared_ptr<sftp::SftpSession> client;
    if (auto it = sftp_clients.find(id); it != sftp_clients.end()) {
      client = std::move(it->second);
      sftp_clients.erase(it);
    }
    asio::co_spawn(util::runtime().io(), end_unreachable_session(state, app, id, std::move(client), std::move(session)),
                   when_ended);
  }
  for (auto& [id, client] : sftp_clients)
    asio::co_spawn(util::runtime().io(), end_session(state, std::move(client), nullptr), when_ended);
}

}  // namespace

EndedPageWork end_page_work(state::AppState& state, bridge::AppHandle& app) {
  // First, so that the old page's work still in flight registers nothing that outlives it: what it
  // registers from now on, it ends again itself.
  state.page_gone();
  auto sftp_clients = state.sftp_sessions().take_all();
  auto sessions = state.sessions().take_all();
  auto forwards = state.forwards().take_all();
  auto recordings = state.recordings().take_all();
  const EndedPageWork ended{sessions.size(), forwards.size(), recordings.size(), state.downloads().cancel_all()};
  if (ended.sessions + ended.forwards + ended.recordings + ended.downloads > 0)
    logger().info("the page went: ending {} sessions, {} forwards, {} recordings, {} downloads", ended.sessions,
                  ended.forwards, ended.recordings, ended.downloads);

  for (auto& [id, forward] : forwards) forward->stop();
  end_sessions(state, app, std::move(sessions), std::move(sftp_clients), nullptr);
  if (!recordings.empty()) {
    asio::post(util::runtime().blocking(), [recordings = std::move(recordings)] {
      for (const auto& [id, recorder] : recordings)
        if (auto written = recording::write_recording(recorder); !written)
          logger().warn("a recording of the page that went was not written: {}", written.error().text());
    });
  }
  return ended;
}

void end_sessions_before_exit(state::AppState& state, bridge::AppHandle& app, std::chrono::milliseconds limit) {
  struct Ended {
    std::promise<void> all;
    ~Ended() { all.set_value(); }
  };
  auto ended = std::make_shared<Ended>();
  std::future<void> all = ended->all.get_future();
  // The SSH sessions before the SFTP clients, as a disconnect takes them: an sftp_open finishing
  // in between ends its client itself.
  auto sessions = state.sessions().take_all();
  auto sftp_clients = state.sftp_sessions().take_all();
  end_sessions(state, app, std::move(sessions), std::move(sftp_clients), std::move(ended));
  all.wait_for(limit);
}

}  // namespace pelorn::commands
