#include "commands/update.hpp"

#include "platform/folders.hpp"
#include "platform/launcher.hpp"
#include "update/installer_download.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace pelorn::commands {

namespace {
const util::log::Logger& logger() {
  static const auto l = util::log::get("pelorn::commands::update");
  return l;
}
}  // namespace

asio::awaitable<Result<std::string>> download_update(bridge::CommandContext& ctx, std::string url,
                                                     std::string filename, std::optional<std::uint64_t> size,
                                                     std::optional<std::string> sha256) {
  // Named before it is awaited: GCC 12 destroys a lambda written inside a co_await expression twice.
  auto download = [&app = ctx.app, request = update::InstallerRequest{std::move(url), std::move(filename), size,
                                                                      std::move(sha256)}]() -> Result<std::string> {
    auto report = [&app](const update::DownloadProgress& p) {
      (void)app.emit("download-progress", bridge::to_json_text(p));
    };
    PELORN_TRY_ASSIGN(const auto saved,
                      update::download_installer(platform::downloads_dir(), request, update::kDownloadDeadline, report));
    // The user installs it: it is shown, never opened.
    if (auto shown = platform::show_in_folder(saved); !shown)
      logger().warn("could not show the installer in its folder: {}", shown.error());
    return saved.string();
  };
  co_return co_await util::on_blocking_pool(std::move(download));
}

void register_update_commands(bridge::CommandTable& table) {
  table.add(bridge::async_command("download_update", &download_update, "url", "filename", "size", "sha256"));
}

}  // namespace pelorn::commands
