#include "commands/page.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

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
  for (auto& [id, session] : sessions) {
    std::shared_ptr<sftp::SftpSession> client;
    if (auto it = sftp_clients.find(id); it != sftp_clients.end()) {
      client = std::move(it->second);
      sftp_clients.erase(it);
    }
    asio::co_spawn(util::runtime().io(), end_unreachable_session(state, app, id, std::move(client), std::move(session)),
                   asio::detached);
  }
  // Clients whose session had already gone on its own.
  for (auto& [id, client] : sftp_clients)
    asio::co_spawn(util::runtime().io(), end_session(state, std::move(client), nullptr), asio::detached);
  if (!recordings.empty()) {
    asio::post(util::runtime().blocking(), [recordings = std::move(recordings)] {
      for (const auto& [id, recorder] : recordings)
        if (auto written = recording::write_recording(recorder); !written)
          logger().warn("a recording of the page that went was not written: {}", written.error().text());
    });
  }
  return ended;
}

}  // namespace pelorn::commands
