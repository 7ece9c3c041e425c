#pragma once
// What the backend holds for the window's page when that page goes: a new document replaced it,
// or its web process ended.
//
// The SSH sessions (with their SFTP clients and the transfers on them), the port forwards and the
// recordings are reachable only through the page that started them: a new document starts with no
// tabs, no transfer rows and no way to find them, and the terminal it could show a session in has
// lost its screen with the old one. So they are ended cleanly: each SFTP client closed, then its
// session disconnected (a transfer on it stops first and leaves the target as a failed transfer
// does), each forward's listener closed, each recording written to its file.
// Model downloads are cancelled: their partial files stay, and the next page resumes one when it
// is asked for again. The local engine is the application's, not the page's: it keeps running, and
// the next page finds it through its status.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "bridge/app_handle.hpp"
#include "bridge/command_table.hpp"

namespace pelorn::state {
class AppState;
}

namespace pelorn::commands {

struct EndedPageWork {
  std::size_t sessions = 0;
  std::size_t forwards = 0;
  std::size_t recordings = 0;
  std::size_t downloads = 0;
};

// Takes everything out of the registries at once, on the calling thread, so that what a new page
// starts is never touched, and winds it down on the runtime; the page's work still in flight (a
// connection being made) ends itself once it finds its page gone.
EndedPageWork end_page_work(state::AppState& state, bridge::AppHandle& app);

// At exit, once the window is off the screen: ends every session as when the page goes, so that
// uploads take their temporary files with them, and waits until all have ended or `limit` has
// passed. The rest of the page's work ends with the process.
void end_sessions_before_exit(state::AppState& state, bridge::AppHandle& app, std::chrono::milliseconds limit);

// Which page a call came from, for the commands that start work the page owns (sessions, SFTP
// clients, forwards, recordings): noted when the call comes in (bridge::async_command_noting), on
// the thread that also ends the page's work, as the handler's task may start only after the page
// has gone. Work registered for a page that has gone since is ended at once.
std::uint64_t page_of_call(bridge::CommandContext& ctx);

}  // namespace pelorn::commands
