#include "app/application.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "app/assets.hpp"
#include "app/cleanup.hpp"
#include "app/context.hpp"
#include "app/exit_codes.hpp"
#include "app/file_drag.hpp"
#include "app/identity.hpp"
#include "app/menu.hpp"
#include "app/setup.hpp"
#include "app/single_instance.hpp"
#include "bridge/bridge.hpp"
#include "bridge/events.hpp"
#include "bridge/json_writer.hpp"
#include "commands/page.hpp"
#include "platform/folders.hpp"
#include "platform/shell.hpp"
#include "platform/start_failure.hpp"
#include "ssh/session.hpp"
#include "state/app_state.hpp"
#include "storage/store_thread.hpp"
#include "util/http.hpp"
#include "util/log.hpp"

namespace pelorn::app {

namespace {

// Said to the page the window loaded again after its web process ended, with the number of
// sessions that ended with the old one: {"closedSessions": n}.
constexpr std::string_view kPageReloadedEvent = "window://page-reloaded";
constexpr size_t kPageReloadedHeldBytes = 256;
// Said to the page when this run has its data folder without the folder's lock (files cannot be
// locked there): {"folder": path, "reason": the system's text}.
constexpr std::string_view kDataFolderUnlockedEvent = "window://data-folder-unlocked";
// Said to the page when later starts cannot reach this run, as its socket could not be made:
// {"folder": path, "reason": why}.
constexpr std::string_view kDataFolderUnreachableEvent = "window://data-folder-unreachable";
// What each notice of the data folder holds at most until the page listens: a path and a reason.
constexpr size_t kDataFolderNoticeHeldBytes = 8192;

// The handle commands and tasks use to reach the page and to end the application.
class AppHandle final : public bridge::AppHandle {
 public:
  AppHandle(bridge::EventHub& events, platform::Shell& shell) : events_(events), shell_(shell) {}
  Result<void> emit(std::string_view name, std::string payload_json) override {
    return events_.emit(name, std::move(payload_json));
  }
  Result<void> emit_held(std::string_view name, std::string payload_json, size_t max_held_bytes) override {
    return events_.emit_held(name, std::move(payload_json), max_held_bytes);
  }
  Result<void> emit_held_bytes(std::string_view name, std::span<const std::uint8_t> bytes,
                               size_t max_held_bytes) override {
    return events_.emit_held_bytes(name, bytes, max_held_bytes);
  }
  void drop_held(std::string_view name) override { events_.drop_held(name); }
  bool has_listeners(std::string_view name) const override { return events_.has_listeners(name); }
  bool event_backlogged(std::string_view name, size_t max_queued_bytes) const override {
    return events_.backlogged(name, max_queued_bytes);
  }
  bool event_queued(std::string_view name) const override { return events_.queued_bytes(name) > 0; }
  void request_exit(int code) override { shell_.request_exit(code); }

 private:
  bridge::EventHub& events_;
  platform::Shell& shell_;
};

// At exit the sessions end as when the page goes, so that their uploads take their temporary files
// with them. Each disconnect may use its whole wind-down and then wait for its channel task and for
// its channels to go before the disconnect request leaves: the exit waits for all of that, and a
// moment for the request, and a server that does not answer holds it no longer.
constexpr auto kExitSessionsLimit =
    ssh::kWindDownWait + ssh::kChannelTaskStopWait + ssh::kChannelsReleaseWait + std::chrono::milliseconds(500);

// The process ends at once, without winding down what is left (downloads and the rest), as static
// destructors must not race the runtime's threads.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

// A start that cannot go on says why on standard error, and in a dialog it waits on where a
// display can be opened. A start that hands over to the Pelorn that runs only says so.
[[noreturn]] void end_start(const StartEnd& end) {
  std::fputs((end.text + "\n").c_str(), stderr);
  std::fflush(stderr);
  if (end.code != kExitNormal)
    platform::show_start_failure({std::string(kIdentifier), std::string(kProductName), window_icon_png(),
                                  fmt::format("{} did not start", kProductName), end.text});
  end_process(end.code);
}

std::string folder_notice(const std::filesystem::path& folder, const std::string& reason) {
  bridge::JsonWriter notice;
  notice.begin_object().field("folder", folder.string()).field("reason", reason).end_object();
  return std::move(notice).str();
}

}  // namespace

void run_application(int argc, char** argv, const bridge::CommandTable& commands) {
  util::log::init_from_env();
  // curl's global state, loaded before any thread can start a request.
  util::http::init();

  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;

  // Decided before anything of the folder is touched: a Pelorn already running for it keeps its
  // engine and its database to itself.
  std::unique_ptr<platform::DataFolderLock> folder;
  std::optional<std::string> unlocked_notice;
  std::optional<std::string> unreachable_notice;
  if (auto data_dir = platform::data_dir()) {
    auto taken = take_data_folder(*data_dir);
    if (taken.end) end_start(*taken.end);
    folder = std::move(taken.lock);
    if (taken.unlocked) unlocked_notice = folder_notice(*data_dir, *taken.unlocked);
    if (taken.unreachable) unreachable_notice = folder_notice(*data_dir, *taken.unreachable);
    end_leftover_inference_server(*data_dir);
  }

  auto state = state::init_app_state();
  if (!state) end_start({kExitStartupFailure, "failed to initialize database: " + state.error().text()});

  auto shell = platform::Shell::create(build_context(automation));
  // No display: the dialog cannot be shown either, and the text is only printed.
  if (!shell) end_start({kExitStartupFailure, "error while running Pelorn: " + shell.error()});

  if (folder) present_for_later_starts(*folder, **shell);

  bridge::EventHub events(**shell);
  AppHandle handle(events, **shell);
  const auto store_failures = report_store_failures(handle);
  // Held until the page listens: the user must see them, not only standard error.
  if (unlocked_notice) (void)handle.emit_held(kDataFolderUnlockedEvent, *unlocked_notice, kDataFolderNoticeHeldBytes);
  if (unreachable_notice)
    (void)handle.emit_held(kDataFolderUnreachableEvent, *unreachable_notice, kDataFolderNoticeHeldBytes);
  bridge::Bridge page_bridge(commands, {**state, handle}, events, **shell);

  platform::ShellHooks hooks;
  hooks.serve_asset = [](std::string_view path) -> std::optional<platform::ServedAsset> {
    const EmbeddedAsset* asset = resolve_asset(embedded_assets(), path);
    if (!asset) return std::nullopt;
    auto body = decompress(*asset);
    if (!body) return std::nullopt;
    return platform::ServedAsset{std::move(*body), std::string(asset->mime)};
  };
  hooks.on_call = [&](std::string_view name, std::string_view args, const bridge::Caller& caller,
                      bridge::Reply reply, bridge::PackedBytes packed) {
    page_bridge.on_call(name, args, caller, std::move(reply), std::move(packed));
  };
  hooks.on_file_drag = [&](const platform::FileDrag& drag) { emit_file_drag(handle, drag); };
  // Sessions ended with pages that went before a page heard of them.
  std::size_t unannounced_sessions = 0;
  hooks.on_page_gone = [&](platform::PageEnd why) {
    if (events.has_listeners(kPageReloadedEvent)) unannounced_sessions = 0;  // the page that went heard
    events.drop_listeners();
    const commands::EndedPageWork ended = commands::end_page_work(**state, handle);
    if (why != platform::PageEnd::WebProcessEnded) return;
    // Once: a page that ends again before it listens leaves one message, not one per load.
    unannounced_sessions += ended.sessions;
    handle.drop_held(kPageReloadedEvent);
    (void)handle.emit_held(kPageReloadedEvent, "{\"closedSessions\":" + std::to_string(unannounced_sessions) + "}",
                           kPageReloadedHeldBytes);
  };
  hooks.on_setup = [&] {
    auto ready = setup_app(**state, handle, [&] { return install_menu(**shell, handle); });
    // Without its menu the window would be left half built: the failure ends the process.
    if (!ready) end_start({kExitStartupFailure, "error while running Pelorn: setup failed: " + ready.error()});
  };

  const int code = (*shell)->run(std::move(hooks));
  const auto exit_deadline = std::chrono::steady_clock::now() + kExitSessionsLimit;
  commands::end_sessions_before_exit(**state, handle, kExitSessionsLimit);
  // What the credential store's thread was asked before the quit (a save or a removal the user
  // made, the start's check) goes on meanwhile and gets the same bound. A removal cut short stays
  // noted for the next start's check.
  (void)storage::wait_for_store_thread(exit_deadline);
  end_process(code);
}

}  // namespace pelorn::app
